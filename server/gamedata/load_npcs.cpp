// The NPC tables: population evidence, names, monsters, corpse poses and the
// zone files.
#include "gamedata/loaders.hpp"
#include "gamedata/npc_outfits.hpp"
#include "task/text.hpp"

#include <algorithm>

namespace qv {

namespace {

// Goes from poses to monsters, so a monster without a pose is no error. The null test comes first
// because the other conditions read through m, and the empty test must precede front().
error checkCorpsePoses(const gameContent& c) {
  for (const auto& [monsterData, pose] : c.CorpsePoses) {
    const Monster* m = c.monster(monsterData);
    if (m == nullptr || m->DeathAnimations.empty() || pose.Mesh != m->Mesh ||
        pose.Animation != m->DeathAnimations.front() || pose.Vertices.empty()) {
      return errorf("corpse pose does not match monster {}", monsterData);
    }
  }
  return {};
}

}  // namespace

error loadNPCEvidence(const embeddedFS& files, gameContent& c) {
  PopulationEvidenceFile evidence;
  if (error e = loadYAML(files, "population_evidence.yaml", evidence)) return e;
  c.NPCPopulationEvidence = std::move(evidence.Data);
  c.NPCExtraction = std::move(evidence.Extraction);
  if (error e = loadYAML(files, "npc_names.yaml", c.NPCNames)) return e;
  if (error e = loadYAML(files, "monsters.yaml", c.MonsterRecords)) return e;
  // Indexed after the whole vector is decoded, since growing it later would move the records and
  // leave these pointers dangling. If two records share a MonsterData, the later one wins.
  for (const Monster& m : c.MonsterRecords) c.MonstersByData[m.MonsterData] = &m;
  if (error e = loadYAML(files, "corpse_poses.yaml", c.CorpsePoses)) return e;
  if (error e = checkCorpsePoses(c)) return e;
  return {};
}

// Needs the monsters and ShopStock loaded first. It fills NPCGroups, which the loot check later
// uses to resolve its populations.
error loadZones(const embeddedFS& files, gameContent& c) {
  auto names = files.glob("zones/*.yaml");
  if (!names) return names.error();
  for (const auto& name : *names) {
    // Decoded in place inside the deque, so that the pointers taken below to its source, districts
    // and groups already refer to their final addresses.
    NPCPlayfield& p = c.ZoneFiles.emplace_back();
    if (error e = loadYAML(files, name, p)) return e;
    if (p.Source) {
      if (p.Source->Playfield != p.ID) return errorf("gamedata {}: source playfield does not match id", name);
      c.NPCPopulationSources.push_back(&*p.Source);
    }
    for (auto& d : p.Districts) {
      if (d.SourceIndex) {
        // Kept signed so that a negative index is rejected rather than turning into a huge
        // unsigned one.
        std::int64_t i = *d.SourceIndex;
        if (!p.Source || i < 0 || i >= std::int64_t(p.Source->Districts.size())) {
          return errorf("gamedata {}: district {} has an invalid source_index", name, quote(d.Name));
        }
        d.Source = &p.Source->Districts[std::size_t(i)];
      }
      for (auto& g : d.Groups) {
        // One try_emplace both registers the group and detects a repeat. The index spans all zone
        // files, so an id must be unique across the data set, not just within its playfield.
        if (g.ID.empty() || !c.NPCGroups.try_emplace(g.ID, &g).second) {
          return errorf("gamedata {}: missing or duplicate NPC group id {}", name, quote(g.ID));
        }
        applyNPCOutfit(c.NPCOutfits, c.MonstersByData, g);
        if (g.ShopTemplate != 0) {
          auto stock = c.ShopStock.find(g.ShopTemplate);
          if (stock == c.ShopStock.end() || stock->second.empty()) {
            return errorf("gamedata {}: NPC {} has no shop stock for {}", name, quote(g.ID), g.ShopTemplate);
          }
        }
        // The index is relative to the district's source, so a group can have one only if its
        // district was joined above. The placement status picks the list: index 2 with
        // "fixed_point" means FixedSpawns[2] and needs at least three fixed spawns, while with
        // another status it means SpawnGroups[2].
        if (g.SourceIndex) {
          std::int64_t n = *g.SourceIndex;
          if (d.Source == nullptr || n < 0) {
            return errorf("gamedata {}: NPC {} has an invalid source_index", name, quote(g.ID));
          }
          if (g.PlacementStatus == "fixed_point") {
            if (n >= std::int64_t(d.Source->FixedSpawns.size())) {
              return errorf("gamedata {}: NPC {} has an invalid fixed source_index", name, quote(g.ID));
            }
            g.FixedSource = &d.Source->FixedSpawns[std::size_t(n)];
          } else {
            if (n >= std::int64_t(d.Source->SpawnGroups.size())) {
              return errorf("gamedata {}: NPC {} has an invalid group source_index", name, quote(g.ID));
            }
            g.Source = &d.Source->SpawnGroups[std::size_t(n)];
          }
        }
      }
    }
    if (!p.Districts.empty()) c.NPCPlayfields.push_back(&p);
  }
  // Files arrive in name order, which need not be id order. The stable sort keeps playfields with
  // equal ids in load order.
  std::stable_sort(c.NPCPlayfields.begin(), c.NPCPlayfields.end(),
                   [](const NPCPlayfield* a, const NPCPlayfield* b) { return a->ID < b->ID; });
  std::stable_sort(
      c.NPCPopulationSources.begin(), c.NPCPopulationSources.end(),
      [](const NPCPopulationSource* a, const NPCPopulationSource* b) { return a->Playfield < b->Playfield; });
  return {};
}

}  // namespace qv
