#pragma once
// What the player movement step and the ready report need of pets.
#include "task/clock.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

namespace qv {

// Moves the zone's pets one movement tick, after the players moved.
void advancePetFollowing(server& zone, wallTime now, combatOutbox& outbox);

// The pet membership messages of an owner, and the follow message of each of
// its unpaused following pets on its playfield.
gameMessages petOwnerPackets(const server& zone, const character& owner);

}  // namespace qv
