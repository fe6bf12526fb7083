#pragma once
// The two messages that tell a client about the world's environment: the
// game time of day and the administrator's weather.
#include <cstdint>
#include <vector>

namespace qv {

// The game time message for the character: the game seconds of the day as a
// 32-bit float, a zero word and the word 1.
std::vector<std::uint8_t> gameTimePacket(std::uint32_t character, double seconds);

// The weather message for the character standing at (x, y, z) in world
// coordinates (its playfield's origin already added); `weather` is the
// administrator's code 0 to 4. Only clients of the later layout understand it.
std::vector<std::uint8_t> weatherPacket(std::uint32_t character, std::int64_t weather, float x, float y, float z);

}  // namespace qv
