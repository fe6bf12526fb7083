#pragma once
// The nano rules that other subsystems call: ending a pending cast and the
// messages of a character's running nano effects.
#include "task/clock.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <vector>

namespace qv {

// Cancels the client's pending nano cast, if any, queuing what the clients
// must see into `outbox`.
void abortNano(server& zone, worldClient& client, wallTime now, combatOutbox& outbox);

// The messages that show a character's running nano effects as they stand at
// `now`.
gameMessages activeNanoPackets(const character& c, wallTime now);

}  // namespace qv
