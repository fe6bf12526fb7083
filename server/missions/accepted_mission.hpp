#pragma once
// An accepted mission, as the stored state, the zones and the world
// directory read it. Copied by value: a copy has its own layout bytes and
// door list.
#include "gamedata/types.hpp"
#include "task/clock.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace qv {

// The offer a player accepted: the booth's mission template specialised for it.
struct missionOffer {
  std::uint32_t seed = 0;
  std::uint32_t booth = 0;
  std::uint8_t difficulty = 0;
  std::array<std::int8_t, 6> dimensions{};
  std::uint8_t originator = 0;
  MissionTemplate definition;  // its Playfield is the mission's exterior playfield
};

// A passage door of a mission world.
struct missionDoor {
  std::uint32_t id = 0;  // the mission_doors row id; 0 until stored
  std::uint32_t passage = 0;
  std::uint32_t templateID = 0;
};

struct acceptedMission {
  std::uint32_t id = 0;     // the identity of its first key
  std::uint32_t owner = 0;  // the player who accepted it
  missionOffer offer;
  wallTime expiresAt{};
  std::uint32_t world = 0;  // the playfield of its private world
  std::vector<std::uint8_t> layout;
  std::uint32_t objective = 0;
  bool completed = false;
  std::vector<missionDoor> doors;
};

// The playfield outside the mission's private world.
inline std::uint32_t exteriorPlayfield(const acceptedMission& m) { return m.offer.definition.Playfield; }

}  // namespace qv
