#pragma once
// The zone's 60 Hz player movement step: every connected player's motion is
// integrated, followers move after everybody else, pets follow, and the
// interactions a move breaks are ended. What changed goes out through one
// outbox per tick. Zone task only.
#include "task/clock.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <vector>

namespace qv {

// One tick: the players' movement, the weather, then the outbox is sent.
void advancePlayerMovement(server& zone, wallTime time);

// Moves every connected player to `time`, queuing what the clients must see.
void queuePlayerMovement(server& zone, wallTime time, combatOutbox& outbox);

// The character action (106) that closes the player's bank window.
std::vector<std::uint8_t> bankClosedPacket(std::uint32_t player);

}  // namespace qv
