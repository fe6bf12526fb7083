#pragma once
// What a joining or ready player is shown of its team.
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

namespace qv {

// The roster messages of the player's team.
gameMessages teamPackets(const server& zone, const character& player);

// Queues the character's health and nano display for its team mates.
void queueTeamResources(server& zone, combatOutbox& outbox, const character& c);

}  // namespace qv
