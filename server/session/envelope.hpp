#pragma once
// The playfield message that a character's zone entry sends (the other shared
// messages are in protocol/envelope.hpp).
#include "gamedata/load.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <vector>

namespace qv {

// The playfield description for `c`: its position and the playfield record of
// its playfield; a playfield without a record gives origin 0, 0 and an empty
// name.
std::vector<std::uint8_t> playfieldPacket(const gameContent& content, const character& c);

}  // namespace qv
