#pragma once
// Doors as the later-layout client shows them (door objects of identity type
// 51016 and their open or closed status), and the city doors: automatic doors
// of the outdoor world that open while an entitled player stands near them.
// Zone task only; each zone changes only its own copy of the city doors.
#include "protocol/message_packet.hpp"
#include "protocol/message_types.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"
#include "protocol/identity_types.hpp"

#include <cstdint>
#include <vector>

namespace qv {

// The door object: the simple item body of the door template with one extra
// pair (0, door flags), then 2, 0, 1009, 2, 0. "invalid door template %d"
// when the template is unknown or not a door.
result<std::vector<std::uint8_t>> doorPacket(const gameContent& content, std::uint32_t playfield, std::uint32_t doorID,
                                             std::uint32_t doorTemplate, const vec3& position,
                                             const quaternion& rotation, bool firstFlag, bool secondFlag);

// The 15-byte door status.
std::vector<std::uint8_t> doorStatusPacket(std::uint32_t doorID, std::uint8_t first, bool open, std::uint8_t third);

// The status of every city door of the character's playfield, in link order.
gameMessages cityDoorPackets(const server& zone, const character& c);

// Opens a closed city door when an entitled, living later-layout player comes
// within 5 units of it, keeps it open while one stays within 6, and closes it
// otherwise; a change is queued for every later-layout client on that
// playfield. The caller sends the outbox.
void advanceCityDoors(server& zone, wallTime now, combatOutbox& outbox);

}  // namespace qv
