#pragma once
// The layout of a mission's private dungeon: the room library, the building
// grid, the storey height and the placed rooms. Stored with the mission as
// bytes and sent to the client in the mission playfield message.
#include "geometry/vector.hpp"
#include "protocol/message_types.hpp"
#include "task/error.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct missionRoom {
  std::uint16_t templateIndex = 0;  // index in the library's room list
  std::int8_t floor = 0;            // storey
  std::uint8_t x = 0;               // building cell column of the low-x edge
  std::uint8_t z = 0;               // building cell row, from the far (high-z) edge
  std::uint8_t rotation = 0;        // quarter turns

  bool operator==(const missionRoom&) const = default;
};

struct missionLayout {
  std::uint32_t library = 0;
  std::uint16_t width = 0;  // cells of 10 units along x
  std::uint16_t depth = 0;  // cells of 10 units along z
  std::uint16_t floorHeight = 0;
  std::array<std::uint8_t, 3> reserved{};  // carried unchanged
  std::vector<missionRoom> rooms;

  bool operator==(const missionLayout&) const = default;

  // Checks the ranges of every field; the first failure wins.
  error validate() const;
  // The byte form (big-endian, 19 + 6n bytes), after validation.
  result<std::string> blob() const;
};

inline constexpr std::uint16_t missionLayoutVersion = 3;
inline constexpr std::size_t missionLayoutHeaderSize = 19;
inline constexpr std::size_t missionLayoutMaxRooms = 10'000;

result<missionLayout> decodeMissionLayout(std::string_view bytes);

// The mission playfield message (type 0x5F4B1A39, identity 40016 and the
// playfield): its body, before the message header and padding.
result<std::string> missionPlayfieldBody(std::uint32_t playfield, const vec3& position, const missionLayout& layout);

}  // namespace qv
