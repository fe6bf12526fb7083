#pragma once
// What other subsystems ask of pets. Pets are not summoned yet, so the bodies
// do the least their contracts ask; the pet rules replace them.
#include "protocol/message_packet.hpp"
#include "task/clock.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

namespace qv {

// The pet membership and follow messages of an owner: none while no pet exists.
gameMessages petOwnerPackets(server& zone, const character& owner);

// Moves the zone's pets one movement tick, after the players moved: none
// exist yet.
void advancePetFollowing(server& zone, wallTime now, combatOutbox& outbox);

// Takes a pet out of its zone and its owner's pets for good.
void removePet(server& zone, character& pet, wallTime now, combatOutbox& outbox);

}  // namespace qv
