#pragma once
// The playfield message that a character's zone entry sends (the other shared
// messages are in protocol/envelope.hpp).
#include "gamedata/load.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <vector>

namespace qv {

// The playfield description for `c`: its position and the playfield record of
// its playfield; a playfield without a record gives origin 0, 0 and an empty
// name.
std::vector<std::uint8_t> playfieldPacket(const gameContent& content, const character& c);

// `playerPlayfieldPacket`: the playfield message a character's zone entry
// sends: inside a private mission world the mission playfield message with
// the mission's layout, else the ordinary one.
result<std::vector<std::uint8_t>> playerPlayfieldPacket(const server& zone, const character& c);

}  // namespace qv
