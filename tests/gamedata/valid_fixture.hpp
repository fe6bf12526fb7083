#pragma once
// A small game-content tree that passes every check of the loader: the
// loader's tests break one file of it per row, the fuzzer replaces one file.
#include "gamedata/load.hpp"
#include "gamedata/npc_outfits.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

namespace qv {

inline std::string missionLevels(int rows = 200) {
  std::string s;
  for (int l = 1; l <= rows; ++l) {
    s += std::to_string(l) + ": [";
    for (int i = -5; i <= 5; ++i) {
      s += std::to_string(std::max(1, l + i));
      s += i < 5 ? ", " : "]\n";
    }
  }
  return s;
}

inline std::string experience(int entries = 199) {
  std::string s;
  for (int i = 0; i < entries; ++i) s += "- " + std::to_string(1450 + 600 * i) + "\n";
  return s;
}

inline const char* fixtureItems = R"(record_type: 1000020
id: 1
header_words: [51016, 0, 0, 0]
quality: 1
name: Door
---
record_type: 1000020
id: 2
header_words: [51035, 0, 0, 0]
quality: 1
name: Shop owner
---
record_type: 1000020
id: 3
header_words: [51005, 0, 0, 0]
stats: [[level, 25]]
quality: 25
name: Plain
---
record_type: 1000020
id: 10
header_words: [51005, 0, 0, 0]
quality: 1
name: Low
---
record_type: 1000020
id: 11
header_words: [51005, 0, 0, 0]
quality: 200
name: High
---
record_type: 1000020
id: 12
header_words: [51018, 0, 0, 0]
quality: 300
name: Other kind
---
record_type: 1000020
id: 20
header_words: [51005, 0, 0, 0]
name: No quality
---
record_type: 1000020
id: 21
header_words: [51005, 0, 0, 0]
quality: 0
name: Quality zero
---
record_type: 1040005
id: 3
header_words: [51051, 0, 0, 0]
name: A program
)";

// The worn items of the built-in NPC outfits, which every data set must hold.
inline std::string outfitItems(std::uint32_t skip = 0, std::uint32_t kind = 51022) {
  std::string s;
  for (std::uint32_t t : npcOutfitTemplates()) {
    if (t == skip) continue;
    s += "---\nrecord_type: 1000020\nid: " + std::to_string(t) + "\nheader_words: [" + std::to_string(kind) +
         ", 0, 0, 0]\nquality: 20\n";
  }
  return s;
}

// A body for every breed and sex an appearance resolves to.
inline std::string fixtureBodies() {
  std::string out = "bodies:\n";
  for (const char* pair : {"1, sex: 2", "1, sex: 3", "2, sex: 2", "2, sex: 3", "3, sex: 2", "3, sex: 3", "4, sex: 1"})
    out += std::string("- {breed: ") + pair + ", meshes: [5001, 5001, 5001]}\n";
  return out;
}

// A small data set that passes every check; each test row breaks one file.
inline std::map<std::string, std::string> validFixture() {
  std::map<std::string, std::string> f;
  for (const auto& name : gameDataFileNames()) f[name] = "{}\n";
  f["monsters.yaml"] =
      "- {monster_data: 100, name: Beast, mesh: 5, death_animations: [7, 8]}\n"
      "- {monster_data: 101, name: Ghost, mesh: 6}\n";
  f["player_appearances.yaml"] = fixtureBodies();
  f["corpse_poses.yaml"] = "100: {mesh: 5, animation: 7, vertices: [[0, 1, 0]]}\n";
  f["mission_levels.yaml"] = missionLevels();
  f["experience.yaml"] = experience();
  f["item_families.yaml"] = "- [10, 11]\n";
  f["items/items_000.yaml"] = fixtureItems;
  f["items/items_outfits.yaml"] = outfitItems();
  f["shop_stock.yaml"] = "2: [{template: 3, quality: 25}, {template: 10, quality: 150}]\n";
  f["missions.yaml"] =
      "7: {passage_door: 1, reward_items: [10], reward_quality: 50}\n"
      "8: {passage_door: 1}\n";
  f["item_combinations.yaml"] = "3: {10: {result: 11, skills: [[160, 25]], consume: [true, false]}}\n";
  f["zones/zone_5.yaml"] =
      "id: 5\nname: five\ndistricts:\n- name: d\n  groups:\n  - {id: 5/a, name: A, shop_template: 2}\n";
  return f;
}

}  // namespace qv
