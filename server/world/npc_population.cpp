#include "world/npc_population.hpp"

#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "gamedata/npc_combat.hpp"
#include "npc/npc_types.hpp"
#include "world/character_stats.hpp"
#include "world/npc_restore.hpp"
#include "world/state.hpp"

namespace qv {

namespace {

// Creatures carry breed 6 in their appearance; they roam unless fixed.
bool roams(const NPCGroup& group) {
  return group.PlacementStatus != "fixed_point" && ((group.Appearance >> 4) & 7) == 6;
}

// The game content outlives every zone, so its profile is held without an owner.
std::shared_ptr<const NPCCombatProfile> contentProfile(const NPCCombatProfile* p) {
  return std::shared_ptr<const NPCCombatProfile>(std::shared_ptr<const void>(), p);
}

}  // namespace

void forEachSpawnPosition(
    const npcPopulation& population,
    const std::function<void(std::uint32_t, const NPCGroup&, std::size_t, const vec3&)>& visit) {
  if (!population.definition) return;
  std::uint32_t id = population.first;
  for (const NPCDistrict& district : population.definition->Districts) {
    for (const NPCGroup& group : district.Groups) {
      for (std::size_t i = 0; i < group.Positions.size(); ++i) visit(id++, group, i, group.Positions[i]);
    }
  }
}

result<npcPopulationTable> readPopulations(const gameContent& content) {
  npcPopulationTable table;
  std::uint32_t next = firstNPCID;
  for (const NPCPlayfield* playfield : content.NPCPlayfields) {
    if (!content.Playfields.contains(playfield->ID)) return fail(errorf("NPC data: unknown playfield {}", playfield->ID));
    npcPopulation population{playfield, next, next};
    for (const NPCDistrict& district : playfield->Districts) {
      for (const NPCGroup& group : district.Groups) population.end += static_cast<std::uint32_t>(group.Positions.size());
    }
    next = population.end;
    table.playfields[playfield->ID] = population;
  }
  return table;
}

std::vector<std::shared_ptr<character>> spawns(const worldServices& services, const npcPopulation& population) {
  const gameContent& content = gameTables(services);
  std::vector<std::shared_ptr<character>> out;
  forEachSpawnPosition(population, [&](std::uint32_t id, const NPCGroup& group, std::size_t index, const vec3& at) {
    if (group.StaticMesh != 0) return;
    auto npc = std::make_shared<character>();
    npc->id = id;
    npc->playfield = population.definition->ID;
    npc->npc = true;
    npc->name = group.Name;
    npc->position = at;
    npc->rotation = npcSpawnRotation(&group);
    npc->appearance = group.Appearance;
    npc->monsterData = group.MonsterData;
    const auto [lowest, highest] = group.Levels;
    const std::size_t span = highest >= lowest ? std::size_t(highest - lowest) + 1 : 1;
    npc->level = static_cast<std::uint16_t>(lowest + index % span);
    npc->npcDefinitionID = group.ID;
    npc->combatProfile = contentProfile(npcCombatProfileFor(content.NPCCombatProfiles, group, npc->level));
    equipNPCOutfit(content, *npc);
    npc->health = maximumHealth(*services.statTables, *npc);
    if (roams(group) || npc->combatProfile) {
      npc->motion = box<npcMotion>::of(npcMotion{.roaming = roams(group), .home = at});
    }
    out.push_back(std::move(npc));
  });
  return out;
}

void placeFallbackNPCs(server&, std::vector<std::shared_ptr<character>>&) {}

}  // namespace qv
