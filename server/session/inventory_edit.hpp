#pragma once
// An edit of a live character that only rearranges its plain inventory items
// (slots 64 and above) is pushed to an idle client with a few item messages
// instead of a reload of the zone.
#include "world/state.hpp"

namespace qv {

// Whether the edit from `live` to `edited` may be pushed live: the zone has
// no client for the character, or its client is ready, not loading, and has
// no equipment move, shop session or player trade open; and everything but
// the plain inventory items (and the inventory's last id) is unchanged.
bool liveInventoryEdit(const server& zone, const character& live, const character& edited);

// Copies the edited inventory and saved snapshots into the live character
// and tells its client, if any, which plain items went and which came (with
// a move where the client would file an addition elsewhere). Never fails: a
// failed send disconnects the client.
void applyInventoryEdit(server& zone, character& live, const character& edited);

}  // namespace qv
