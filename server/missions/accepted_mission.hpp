#pragma once
// An accepted mission, as far as the stored item and NPC state read it.
#include <cstdint>

namespace qv {

struct acceptedMission {
  std::uint32_t id = 0;     // the identity of its first key
  std::uint32_t owner = 0;  // the player who accepted it
  std::uint32_t world = 0;  // the playfield of its private world
};

}  // namespace qv
