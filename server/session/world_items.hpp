#pragma once
// Items lying in a zone's world instead of an inventory: a mission's
// objective in its dungeon and the pick-ups of the world resources. Shown to
// later-layout clients as part of the fixed scene of their playfield (with
// the doors and shop machines), used and picked up. Zone task only; stored
// changes go through the item store.
#include "protocol/message_packet.hpp"
#include "protocol/message_types.hpp"
#include "task/error.hpp"
#include "world/state.hpp"
#include "protocol/identity_types.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace qv {

struct gameContent;
struct itemStore;
struct acceptedMission;

using statPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The body shared by every item-shaped world object message: place, rotation
// and playfield, then the stat pairs (23, template), (701, the template's
// quality) when it has one, and `extra` in order.
std::vector<std::uint8_t> simpleItemBody(const gameContent& content, std::uint32_t templateID, std::uint32_t playfield,
                                         const statPairs& extra, const vec3& position, const quaternion& rotation);

// Whether the template is one a player may use where it lies (a mission's
// objective): a plain marker item whose sections only hold use actions and
// text markers.
bool supportedWorldItemUse(const gameContent& content, std::uint32_t templateID);

// The messages of the world items the character's playfield shows: the
// resources' pick-ups standing there and the objective of the playfield's
// mission while it runs.
result<gameMessages> worldItemPackets(server& zone, const character& c);

// Everything a later-layout client must see of its playfield's fixed scene:
// the mission's doors, the city doors' states, the world items and the shop
// machines.
result<gameMessages> worldScenePackets(server& zone, const character& c);

// A use (the 48-byte use message, checked by `handleTerminalUse`) whose
// target is the world item `item`: answered 1 when the player may use it
// there, else 2. The effect is the client's to show.
error useWorldItem(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message,
                   const worldItem& item);

// An item move whose source page is 51005: takes an item lying in the world
// into the first free inventory slot, or refuses with action 146.
error takeWorldItem(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);

// Stages the mission's objective item into the store for a character that
// enters the mission's world; nothing when the mission already has one.
error stageMissionObjective(server& zone, itemStore& store, const acceptedMission& mission);

}  // namespace qv
