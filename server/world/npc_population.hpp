#pragma once
// The NPC population definitions of the world: per playfield, its population
// of the game content and the NPC ids it owns. Read-only after start; shared
// by every zone through `worldServices::populations`, which stays absent when
// the world has no definitions (zones then never sleep).
//
// Also the NPC subsystem's population helpers that the wake-up needs
// (reading the definitions, spawning, placing).
#include "gamedata/types.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace qv {

struct gameContent;
struct character;
struct server;
struct worldServices;

struct npcPopulation {
  const NPCPlayfield* definition = nullptr;  // the game content's record, read-only for the process's life
  std::uint32_t first = 0;                   // ids run from first up to, not including, end
  std::uint32_t end = 0;
};

struct npcPopulationTable {
  std::map<std::uint32_t, npcPopulation> playfields;
};

// Walks the spawn positions of a population in id order: districts, their
// groups, each group's positions, one id each from `first`. Static-mesh
// groups are visited too (they consume ids); `index` counts within the group.
void forEachSpawnPosition(
    const npcPopulation& population,
    const std::function<void(std::uint32_t id, const NPCGroup& group, std::size_t index, const vec3& position)>& visit);

// `readPopulations`: the definitions of the content's NPC playfields, ids
// numbered from 1,000,000 upward in playfield order. "NPC data: unknown
// playfield %d" for a playfield the content does not know.
result<npcPopulationTable> readPopulations(const gameContent& content);

// `makeNPCSpawn`: a new NPC of `group` at `level` standing at `at`, without
// id and playfield: its profile, outfit, health and (for a creature or an
// NPC with a profile) its motion, homed where it stands.
std::shared_ptr<character> makeNPCSpawn(const worldServices& services, const NPCGroup& group, std::uint16_t level,
                                        const vec3& at);

// `spawns` of `npcPopulation`: one new NPC per spawn position of each group
// that is not a static mesh, with the running id and the definition's playfield.
std::vector<std::shared_ptr<character>> spawns(const worldServices& services, const npcPopulation& population);

// `placeFallbackNPCs`: moves the NPCs with a combat profile of groups placed
// at their district's centre onto the nearest free terrain samples of their
// district (ground not under water), one sample each; playfields without the
// outdoor layout, terrain or a matching population source are left alone, and
// NPCs left over when the samples run out keep their authored positions.
void placeFallbackNPCs(server& zone, std::vector<std::shared_ptr<character>>& npcs);

}  // namespace qv
