#pragma once
// The NPC population definitions of the world: per playfield, its population
// of the game content and the NPC ids it owns. Read-only after start; shared
// by every zone through `worldServices::populations`, which stays absent when
// the world has no definitions (zones then never sleep).
#include "gamedata/types.hpp"

#include <cstdint>
#include <map>

namespace qv {

struct npcPopulation {
  const NPCPlayfield* definition = nullptr;  // the game content's record, read-only for the process's life
  std::uint32_t first = 0;                   // ids run from first up to, not including, end
  std::uint32_t end = 0;
};

struct npcPopulationTable {
  std::map<std::uint32_t, npcPopulation> playfields;
};

}  // namespace qv
