/*
 * Turns the authored spawn definitions of the game content into NPC records. `readPopulations`
 * checks the definitions and gives each playfield a range of ids; `spawns` walks one such range
 * through `forEachSpawnPosition` and builds its records with `makeNPCSpawn`. The id of a position
 * follows from content order alone, so the counting and the walk must pass over the same
 * positions, static meshes included. `placeFallbackNPCs` works on finished records and moves some
 * of them onto terrain samples.
 */
#include "world/npc_population.hpp"

#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "gamedata/npc_combat.hpp"
#include "geometry/scene_geometry.hpp"
#include "npc/npc_types.hpp"
#include "world/character_stats.hpp"
#include "world/npc_restore.hpp"
#include "world/state.hpp"

namespace qv {

namespace {

// Creatures carry breed 6 in their appearance; they roam unless fixed.
bool roams(const NPCGroup& group) {
  // The breed sits in bits 4 to 6 of the appearance: 0x60 >> 4 is 6, and the mask drops higher
  // bits, so 0xE0 gives 6 as well.
  return group.PlacementStatus != "fixed_point" && ((group.Appearance >> 4) & 7) == 6;
}

// The game content outlives every zone, so its profile is held without an owner.
std::shared_ptr<const NPCCombatProfile> contentProfile(const NPCCombatProfile* p) {
  // Aliasing an empty owner gives a pointer that deletes nothing. A null `p` gives one that tests
  // false, which the checks on `combatProfile` rely on.
  return std::shared_ptr<const NPCCombatProfile>(std::shared_ptr<const void>(), p);
}

// A status is defined when the evidence lists it with a confidence.
bool defined(const std::map<std::string, Evidence>& statuses, const std::string& status) {
  auto found = statuses.find(status);
  return found != statuses.end() && !found->second.Confidence.empty();
}

// The start-up checks of a spawn group that makes characters.
error checkGroup(const gameContent& content, std::uint32_t playfield, const NPCDistrict& district,
                 const NPCGroup& group) {
  const NPCData& evidence = content.NPCPopulationEvidence;
  if (!defined(evidence.AppearanceStatuses, group.AppearanceStatus) ||
      !defined(evidence.PlacementStatuses, group.PlacementStatus)) {
    return errorf("NPC data: {}/{}/{} needs defined appearance and placement statuses", playfield, district.Name,
                  group.TemplateCode);
  }
  if (group.Name.empty() || group.MonsterData == 0) {
    return errorf("NPC data: {}/{}/{} needs a name and MonsterData", playfield, district.Name, group.TemplateCode);
  }
  // Both ends are inclusive, so [5 5] is a valid single level; level 0 and a reversed range are
  // refused.
  const auto [lowest, highest] = group.Levels;
  if (lowest == 0 || highest < lowest) {
    return errorf("NPC data: {}/{}/{} has invalid levels [{} {}]", playfield, district.Name, group.TemplateCode, lowest,
                  highest);
  }
  return {};
}

}  // namespace

void forEachSpawnPosition(const npcPopulation& population,
                          const std::function<void(std::uint32_t, const NPCGroup&, std::size_t, const vec3&)>& visit) {
  // A population without a definition has no positions, so `spawns` returns an empty list for it.
  if (!population.definition) return;
  std::uint32_t id = population.first;
  for (const NPCDistrict& district : population.definition->Districts) {
    for (const NPCGroup& group : district.Groups) {
      // The id advances for every position, whatever the visitor does with it. From 1,000,000, a
      // group of two positions takes 1,000,000 and 1,000,001, and the next group starts at
      // 1,000,002 with `index` back at 0.
      for (std::size_t i = 0; i < group.Positions.size(); ++i) visit(id++, group, i, group.Positions[i]);
    }
  }
}

result<npcPopulationTable> readPopulations(const gameContent& content) {
  npcPopulationTable table;
  std::uint32_t next = firstNPCID;
  for (const NPCPlayfield* playfield : content.NPCPlayfields) {
    if (!content.Playfields.contains(playfield->ID))
      return fail(errorf("NPC data: unknown playfield {}", playfield->ID));
    // Starts as an empty range, which is what a playfield without positions keeps. The record
    // points into `content`, so the table must not outlive it.
    npcPopulation population{playfield, next, next};
    for (const NPCDistrict& district : playfield->Districts) {
      for (const NPCGroup& group : district.Groups) {
        // Static meshes make no characters, so they need no name, level or status; their positions
        // are still counted below.
        if (group.StaticMesh == 0) {
          if (error err = checkGroup(content, playfield->ID, district, group)) return fail(err);
        }
        population.end += static_cast<std::uint32_t>(group.Positions.size());
      }
    }
    // The next playfield starts where this one ended, so the ranges adjoin without overlapping.
    next = population.end;
    table.playfields[playfield->ID] = population;
  }
  return table;
}

std::shared_ptr<character> makeNPCSpawn(const worldServices& services, const NPCGroup& group, std::uint16_t level,
                                        const vec3& at) {
  const gameContent& content = gameTables(services);
  auto npc = std::make_shared<character>();
  npc->npc = true;
  npc->name = group.Name;
  npc->position = at;
  npc->rotation = npcSpawnRotation(&group);
  npc->appearance = group.Appearance;
  npc->monsterData = group.MonsterData;
  npc->level = level;
  npc->npcDefinitionID = group.ID;
  // The profile is looked up by level, and `maximumHealth` is handed the record itself, so level,
  // profile and outfit are set before the health.
  npc->combatProfile = contentProfile(npcCombatProfileFor(content.NPCCombatProfiles, group, npc->level));
  equipNPCOutfit(content, *npc);
  npc->health = maximumHealth(*services.statTables, *npc);
  // An NPC that neither roams nor fights gets no motion at all; code that moves or saves NPCs
  // tests for that.
  if (roams(group) || npc->combatProfile) {
    npc->motion = box<npcMotion>::of(npcMotion{.roaming = roams(group), .home = at});
  }
  return npc;
}

std::vector<std::shared_ptr<character>> spawns(const worldServices& services, const npcPopulation& population) {
  std::vector<std::shared_ptr<character>> out;
  forEachSpawnPosition(population, [&](std::uint32_t id, const NPCGroup& group, std::size_t index, const vec3& at) {
    if (group.StaticMesh != 0) return;
    const auto [lowest, highest] = group.Levels;
    // Levels cycle through the range by position: with [3 5] the span is 3, and indexes 0 to 4
    // give 3, 4, 5, 3, 4. A reversed range gives a span of 1, so `lowest` is used throughout.
    const std::size_t span = highest >= lowest ? std::size_t(highest - lowest) + 1 : 1;
    auto npc = makeNPCSpawn(services, group, static_cast<std::uint16_t>(lowest + index % span), at);
    npc->id = id;
    npc->playfield = population.definition->ID;
    out.push_back(std::move(npc));
  });
  return out;
}

void placeFallbackNPCs(server& zone, std::vector<std::shared_ptr<character>>& npcs) {
  const gameContent& content = gameTables(zone);
  // Collects the movable NPCs by definition id first, so that the loop over districts can pick up
  // its own groups' NPCs without searching the list again.
  std::map<std::string, std::vector<std::shared_ptr<character>>> byGroup;
  for (const auto& npc : npcs) {
    if (!npc || !npc->combatProfile) continue;
    auto group = content.NPCGroups.find(npc->npcDefinitionID);
    if (group == content.NPCGroups.end() || !group->second) continue;
    if (group->second->PlacementStatus == "district_center_fallback") byGroup[npc->npcDefinitionID].push_back(npc);
  }
  if (byGroup.empty() || !zone.geometry || !zone.geometry->terrain) return;
  sceneGeometry& geometry = *zone.geometry;
  for (const NPCPlayfield* playfield : content.NPCPlayfields) {
    const auto layout = geometry.playfields.find(playfield->ID);
    const auto ground = geometry.terrain->find(playfield->ID);
    if (layout == geometry.playfields.end() || ground == geometry.terrain->end() || !playfield->Source) continue;
    const scenePlayfield& field = layout->second;
    const terrain& land = ground->second;
    const std::vector<std::uint16_t>& districtOf = playfield->Source->ZoneToDistrictMap;
    // The district map holds one entry per layout cell, row by row. A size that disagrees would
    // assign cells to the wrong districts, and `cellsX` is the divisor below.
    if (std::size_t(field.cellsX) * std::size_t(field.cellsZ) != districtOf.size() || field.cellsX <= 0) continue;
    // Written as a negation so that NaN is refused too; a spacing of 0 would keep the sampling
    // loops from ending.
    if (!(land.spacing > 0)) continue;
    for (const NPCDistrict& district : playfield->Districts) {
      if (!district.SourceIndex) continue;
      // Filled in group order, then list order. This decides who chooses a sample first.
      std::vector<std::shared_ptr<character>> placed;
      for (const NPCGroup& group : district.Groups) {
        if (auto found = byGroup.find(group.ID); found != byGroup.end()) {
          placed.insert(placed.end(), found->second.begin(), found->second.end());
        }
      }
      if (placed.empty()) continue;
      std::vector<vec3> candidates;
      for (std::size_t l = 0; l < districtOf.size(); ++l) {
        if (districtOf[l] != *district.SourceIndex) continue;
        // Column and row of the cell: with `cellsX` 4, cell 6 is column 2, row 1, so it starts at
        // 2 widths and 1 depth.
        const float x0 = float(l % std::size_t(field.cellsX)) * field.cellWidth;
        const float z0 = float(l / std::size_t(field.cellsX)) * field.cellDepth;
        // Samples lie half a spacing inside the cell's edge: a 10 unit cell with spacing 4 is
        // sampled at 2 and 6, as 10 already belongs to the next cell.
        for (float z = z0 + land.spacing / 2; z < z0 + field.cellDepth; z += land.spacing) {
          for (float x = x0 + land.spacing / 2; x < x0 + field.cellWidth; x += land.spacing) {
            const std::optional<float> height = land.elevation(x, z);
            if (!height) continue;
            vec3 floor{}, normal{};
            const waterSurface water = geometry.floor(playfield->ID, &land, floor, normal, {x, *height, z});
            if (floor[1] >= water.height) candidates.push_back({x, floor[1], z});
          }
        }
      }
      for (const auto& npc : placed) {
        if (candidates.empty()) break;
        std::size_t best = 0;
        double bestDistance = 0;
        for (std::size_t i = 0; i < candidates.size(); ++i) {
          double d = 0;
          for (int k = 0; k < 3; ++k) {
            const double delta = double(candidates[i][k]) - double(npc->position[k]);
            d += delta * delta;
          }
          // The first sample seeds the search; on equal distance the earlier sample wins, which
          // keeps the result repeatable.
          if (i == 0 || d < bestDistance) {
            best = i;
            bestDistance = d;
          }
        }
        npc->position = candidates[best];
        // Home moves along, or the NPC would count as away from home where it now stands. The NPC
        // index is not touched: a record filed earlier stays in its old cell until `indexNPC`
        // runs.
        if (npc->motion) npc->motion->home = candidates[best];
        // A taken sample leaves the list, so no two NPCs of the district share one.
        candidates.erase(candidates.begin() + std::ptrdiff_t(best));
      }
    }
  }
}

}  // namespace qv
