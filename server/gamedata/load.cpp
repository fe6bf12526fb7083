#include "gamedata/load.hpp"

#include "gamedata/npc_outfits.hpp"
#include "task/text.hpp"

#include <algorithm>

namespace qv {

namespace {

// Interns texts so that records with equal names or descriptions share one copy.
class stringTable {
 public:
  void intern(sharedText& t) {
    if (t.data() == nullptr) return;
    auto [it, inserted] = texts_.try_emplace(std::string_view(t.str()), t);
    if (!inserted) t = it->second;
  }

 private:
  std::unordered_map<std::string_view, sharedText> texts_;
};

// Decodes every document of one item file and appends the records.
error loadItems(const embeddedFS& files, const std::string& name, stringTable& strings, std::deque<Item>& out) {
  auto text = files.readFile(name);
  if (!text) return text.error();
  auto docs = parseYAMLDocuments(*text);
  if (!docs) return wrapf(docs.error(), "gamedata {}: {}", name, docs.error());
  for (const auto& doc : *docs) {
    if (yamlNull(doc)) continue;  // an empty document between separators holds no record
    Item item;
    if (error e = decodeValue(doc, item)) return wrapf(e, "gamedata {}: {}", name, e);
    strings.intern(item.Name);
    strings.intern(item.Description);
    out.push_back(std::move(item));
  }
  return {};
}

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

error checkMissionLevels(const gameContent& c) {
  if (c.MissionLevels.size() != 200) return errorf("mission levels must cover classic character levels 1..200");
  for (unsigned level = 1; level <= 200; ++level) {
    std::array<std::uint16_t, 11> row{};
    if (auto it = c.MissionLevels.find(std::uint16_t(level)); it != c.MissionLevels.end()) row = it->second;
    bool ok = row[5] == level;
    for (std::size_t i = 0; i < row.size() && ok; ++i) {
      if (row[i] < 1 || row[i] > 250 || (i > 0 && row[i] < row[i - 1])) ok = false;
    }
    if (!ok) return errorf("invalid mission level selection for character level {}", level);
  }
  return {};
}

// Character levels advance from 1 to 200; levelling code indexes the table
// by level without a guard.
error checkExperience(const gameContent& c) {
  if (c.ExperienceTable.size() < 199) {
    return errorf("experience table must cover character levels 1..199 (has {} entries)", c.ExperienceTable.size());
  }
  return {};
}

error loadZones(const embeddedFS& files, gameContent& c) {
  auto names = files.glob("zones/*.yaml");
  if (!names) return names.error();
  for (const auto& name : *names) {
    NPCPlayfield& p = c.ZoneFiles.emplace_back();
    if (error e = loadYAML(files, name, p)) return e;
    if (p.Source) {
      if (p.Source->Playfield != p.ID) return errorf("gamedata {}: source playfield does not match id", name);
      c.NPCPopulationSources.push_back(&*p.Source);
    }
    for (auto& d : p.Districts) {
      if (d.SourceIndex) {
        std::int64_t i = *d.SourceIndex;
        if (!p.Source || i < 0 || i >= std::int64_t(p.Source->Districts.size())) {
          return errorf("gamedata {}: district {} has an invalid source_index", name, quote(d.Name));
        }
        d.Source = &p.Source->Districts[std::size_t(i)];
      }
      for (auto& g : d.Groups) {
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
  std::stable_sort(c.NPCPlayfields.begin(), c.NPCPlayfields.end(),
                   [](const NPCPlayfield* a, const NPCPlayfield* b) { return a->ID < b->ID; });
  std::stable_sort(c.NPCPopulationSources.begin(), c.NPCPopulationSources.end(),
                   [](const NPCPopulationSource* a, const NPCPopulationSource* b) { return a->Playfield < b->Playfield; });
  return {};
}

error loadItemFiles(const embeddedFS& files, gameContent& c) {
  if (error e = loadYAML(files, "items.yaml", c.ItemCatalogInfo)) return e;
  // The header's counts only describe the set; the deque keeps records in
  // place as it grows, so the indexes below can point into it.
  auto names = files.glob("items/*.yaml");
  if (!names) return names.error();
  stringTable strings;
  for (const auto& name : *names) {
    if (error e = loadItems(files, name, strings, c.ItemRecords)) return e;
  }
  for (const Item& item : c.ItemRecords) {
    if (item.RecordType == itemRecordType) {
      c.ItemsByID[item.ID] = &item;
    } else if (item.RecordType == nanoRecordType) {
      c.NanosByID[item.ID] = &item;
    }
  }
  return {};
}

// NPC spawn and restore code equips the built-in outfits without checking the
// templates, so each must be a wearable item (kind 51022) with a quality.
error checkOutfitTemplates(const gameContent& c) {
  for (std::uint32_t t : npcOutfitTemplates()) {
    const Item* i = c.item(t);
    if (i == nullptr || i->Kind() != itemKindWearable || !i->Quality || *i->Quality == 0) {
      return errorf("NPC outfit template {} is not a wearable item with a quality", t);
    }
  }
  return {};
}

error loadItemFamilies(const embeddedFS& files, gameContent& c) {
  std::vector<std::array<std::uint32_t, 2>> pairs;
  if (error e = loadYAML(files, "item_families.yaml", pairs)) return e;
  for (const auto& [low, high] : pairs) {
    const Item* lo = c.item(low);
    const Item* hi = c.item(high);
    bool ok = lo != nullptr && hi != nullptr && lo->Quality && hi->Quality && *lo->Quality != 0 &&
              *lo->Quality < *hi->Quality && lo->Kind() == hi->Kind() && !c.ItemFamilies.contains(low) &&
              !c.ItemFamilies.contains(high);
    if (!ok) return errorf("invalid or overlapping item family {}/{}", low, high);
    c.ItemFamilies[low] = {low, high};
    c.ItemFamilies[high] = {low, high};
  }
  return {};
}

error checkShopStock(const gameContent& c) {
  for (const auto& [owner, items] : c.ShopStock) {
    const Item* o = c.item(owner);
    if (o == nullptr || o->Kind() != itemKindShopOwner) return errorf("invalid shop stock owner {}", owner);
    for (const auto& s : items) {
      if (!c.ItemQualitySupported(s.Template, s.Quality)) {
        return errorf("invalid shop stock {}: template {} quality {}", owner, s.Template, s.Quality);
      }
    }
  }
  return {};
}

error checkMissions(const gameContent& c) {
  for (const auto& [entrance, m] : c.MissionTemplates) {
    const Item* door = c.item(m.PassageDoor);
    if (door == nullptr || door->Kind() != itemKindDoor) {
      return errorf("invalid mission door {}: template {}", entrance, m.PassageDoor);
    }
    if (m.RewardItems.empty() && m.RewardQuality != 0) {
      return errorf("mission {} reward quality has no item pool", entrance);
    }
    for (std::uint32_t reward : m.RewardItems) {
      const Item* r = c.item(reward);
      bool ok = r != nullptr && r->Quality && *r->Quality != 0 &&
                (m.RewardQuality == 0 || c.ItemQualitySupported(reward, m.RewardQuality));
      if (!ok) return errorf("invalid mission reward {}: template {} quality {}", entrance, reward, m.RewardQuality);
    }
  }
  return {};
}

error checkCombinations(const gameContent& c) {
  auto usable = [&](std::uint32_t t) {
    const Item* i = c.item(t);
    return i != nullptr && i->Quality && *i->Quality != 0;
  };
  for (const auto& [a, row] : c.ItemCombinations) {
    for (const auto& [b, combination] : row) {
      for (std::uint32_t t : {a, b, combination.Result}) {
        if (!usable(t)) return errorf("item combination {}/{} has invalid template {}", a, b, t);
      }
      if (!combination.Consume[0] && !combination.Consume[1]) {
        return errorf("item combination {}/{} consumes no input", a, b);
      }
    }
  }
  return {};
}

gameContent& globalContent() {
  static gameContent content;
  return content;
}

}  // namespace

const Item* gameContent::item(std::uint32_t templateID) const {
  auto it = ItemsByID.find(templateID);
  return it == ItemsByID.end() ? nullptr : it->second;
}

const Item* gameContent::nano(std::uint32_t id) const {
  auto it = NanosByID.find(id);
  return it == NanosByID.end() ? nullptr : it->second;
}

const Monster* gameContent::monster(std::uint32_t monsterData) const {
  auto it = MonstersByData.find(monsterData);
  return it == MonstersByData.end() ? nullptr : it->second;
}

bool gameContent::ItemQualitySupported(std::uint32_t templateID, std::uint32_t quality) const {
  const Item* record = item(templateID);
  if (record == nullptr || !record->Quality || quality == 0) return false;
  if (quality == *record->Quality) return true;
  auto family = ItemFamilies.find(templateID);
  if (family == ItemFamilies.end()) return false;
  const Item* low = item(family->second[0]);
  const Item* high = item(family->second[1]);
  if (low == nullptr || high == nullptr || !low->Quality || !high->Quality) return false;
  return quality >= *low->Quality && quality <= *high->Quality;
}

const std::vector<std::string>& gameDataFileNames() {
  static const std::vector<std::string> names = {
      "population_evidence.yaml", "npc_names.yaml",       "monsters.yaml",        "corpse_poses.yaml",
      "map_coordinates.yaml",     "terrain_evidence.yaml", "playfields.yaml",      "player_appearances.yaml",
      "banks.yaml",               "clinics.yaml",          "information.yaml",     "insurance.yaml",
      "shops.yaml",               "mission_booths.yaml",   "missions.yaml",        "mission_levels.yaml",
      "shop_stock.yaml",          "profession_resources.yaml", "experience.yaml",  "ip_training.yaml",
      "items.yaml",               "item_families.yaml",    "item_combinations.yaml", "npc_combat.yaml",
      "loot_pools.yaml",          "loot_tables.yaml",
  };
  return names;
}

error loadGameContent(const embeddedFS& files, gameContent& c) {
  // 1-3: NPC evidence, names and monsters.
  PopulationEvidenceFile evidence;
  if (error e = loadYAML(files, "population_evidence.yaml", evidence)) return e;
  c.NPCPopulationEvidence = std::move(evidence.Data);
  c.NPCExtraction = std::move(evidence.Extraction);
  if (error e = loadYAML(files, "npc_names.yaml", c.NPCNames)) return e;
  if (error e = loadYAML(files, "monsters.yaml", c.MonsterRecords)) return e;
  for (const Monster& m : c.MonsterRecords) c.MonstersByData[m.MonsterData] = &m;
  // 4: corpse poses against their monsters.
  if (error e = loadYAML(files, "corpse_poses.yaml", c.CorpsePoses)) return e;
  if (error e = checkCorpsePoses(c)) return e;
  // 5-15: single tables without checks of their own.
  if (error e = loadYAML(files, "map_coordinates.yaml", c.MapCoordinates)) return e;
  if (error e = loadYAML(files, "terrain_evidence.yaml", c.TerrainEvidence)) return e;
  if (error e = loadYAML(files, "playfields.yaml", c.Playfields)) return e;
  if (error e = loadYAML(files, "player_appearances.yaml", c.PlayerAppearances)) return e;
  if (error e = loadYAML(files, "banks.yaml", c.Banks)) return e;
  if (error e = loadYAML(files, "clinics.yaml", c.Clinics)) return e;
  if (error e = loadYAML(files, "information.yaml", c.InformationTerminals)) return e;
  if (error e = loadYAML(files, "insurance.yaml", c.Insurance)) return e;
  if (error e = loadYAML(files, "shops.yaml", c.ShopMachines)) return e;
  if (error e = loadYAML(files, "mission_booths.yaml", c.MissionBooths)) return e;
  if (error e = loadYAML(files, "missions.yaml", c.MissionTemplates)) return e;
  // 16: mission levels.
  if (error e = loadYAML(files, "mission_levels.yaml", c.MissionLevels)) return e;
  if (error e = checkMissionLevels(c)) return e;
  // 17-20.
  if (error e = loadYAML(files, "shop_stock.yaml", c.ShopStock)) return e;
  if (error e = loadYAML(files, "profession_resources.yaml", c.ProfessionResources)) return e;
  if (error e = loadYAML(files, "experience.yaml", c.ExperienceTable)) return e;
  if (error e = checkExperience(c)) return e;
  if (error e = loadYAML(files, "ip_training.yaml", c.IPTraining)) return e;
  // 21: NPC populations (needs ShopStock).
  if (error e = loadZones(files, c)) return e;
  // 22-26: items and the checks that join items to other tables.
  if (error e = loadItemFiles(files, c)) return e;
  if (error e = checkOutfitTemplates(c)) return e;
  if (error e = loadItemFamilies(files, c)) return e;
  if (error e = checkShopStock(c)) return e;
  if (error e = checkMissions(c)) return e;
  if (error e = loadYAML(files, "item_combinations.yaml", c.ItemCombinations)) return e;
  if (error e = checkCombinations(c)) return e;
  // 27-28: NPC combat profiles, then loot.
  if (error e = loadNPCCombat(files, c, c.NPCCombatProfiles)) return e;
  if (error e = loadLoot(files, c, c)) return e;
  return {};
}

error loadGameData(const embeddedFS& files) {
  static bool loaded = false;
  if (loaded) return errorf("game data already loaded");
  loaded = true;
  return loadGameContent(files, globalContent());
}

const gameContent& gameData() { return globalContent(); }

bool ItemQualitySupported(std::uint32_t templateID, std::uint32_t quality) {
  return globalContent().ItemQualitySupported(templateID, quality);
}

}  // namespace qv
