#pragma once
// A world connection's join and leave on the zone task that holds its
// character. The join checks that the character may enter, takes over from an
// older connection of the same character, sends the client its first picture
// of the world in a fixed order (the client reads it in that order) and shows
// the character to the players who see it; the leave undoes all of that.
#include "protocol/message_packet.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>

namespace qv {

// Joins `client` as the character `player` of this zone. Any error ends the
// connection; a failure after the admission leaves the client admitted (and
// after the client table entry, entered) until its leave.
error joinWorldClient(server& zone, const std::shared_ptr<worldClient>& client, std::uint32_t player);

// Releases the client from the player limit and, when it is still the current
// client of its character, takes the character out of the game: its fights
// and trade end, its nanos pause, the others see it go. Never fails.
void leaveWorldClient(server& zone, const std::shared_ptr<worldClient>& client);

}  // namespace qv
