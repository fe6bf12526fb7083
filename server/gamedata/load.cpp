/*
 * Fills one gameContent from the embedded YAML files and answers lookups on it. loadGameContent
 * runs the loaders in a fixed order and stops at the first error, because later steps read tables
 * and indexes that earlier steps built. The process-wide object sits behind globalContent:
 * loadGameData fills it, while gameData and the free ItemQualitySupported read it.
 */
#include "gamedata/load.hpp"

#include "gamedata/loaders.hpp"

namespace qv {

namespace {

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

// A family entry holds the low and the high template, and both members share it: with qualities 1
// and 100, quality 50 passes for either one. A template without a family accepts just its own
// quality.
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

// Zone files and item record files are missing here because their loaders find them by glob. The
// loaders also spell out their own names, so a new entry alone loads nothing.
const std::vector<std::string>& gameDataFileNames() {
  static const std::vector<std::string> names = {
      "population_evidence.yaml",
      "npc_names.yaml",
      "monsters.yaml",
      "corpse_poses.yaml",
      "map_coordinates.yaml",
      "terrain_evidence.yaml",
      "playfields.yaml",
      "player_appearances.yaml",
      "banks.yaml",
      "clinics.yaml",
      "information.yaml",
      "insurance.yaml",
      "shops.yaml",
      "mission_booths.yaml",
      "missions.yaml",
      "mission_levels.yaml",
      "shop_stock.yaml",
      "profession_resources.yaml",
      "experience.yaml",
      "ip_training.yaml",
      "items.yaml",
      "item_families.yaml",
      "item_combinations.yaml",
      "npc_combat.yaml",
      "loot_pools.yaml",
      "loot_tables.yaml",
  };
  return names;
}

error loadGameContent(const embeddedFS& files, gameContent& c) {
  // 1-4: NPC evidence, names and monsters; corpse poses against their monsters.
  if (error e = loadNPCEvidence(files, c)) return e;
  // 5-13: single tables without checks of their own.
  if (error e = loadPlayfieldTables(files, c)) return e;
  if (error e = loadTerminalTables(files, c)) return e;
  // 14-16: mission booths and missions, then mission levels.
  if (error e = loadMissionTables(files, c)) return e;
  // 17-20.
  if (error e = loadCharacterTables(files, c)) return e;
  // 21: NPC populations (needs ShopStock).
  if (error e = loadZones(files, c)) return e;
  // 22-26: items and the checks that join items to other tables.
  if (error e = loadItemTables(files, c)) return e;
  // ShopStock and MissionTemplates are decoded earlier, but their checks resolve templates through
  // ItemsByID and ItemFamilies, which loadItemTables has just filled.
  if (error e = checkShopStock(c)) return e;
  if (error e = checkMissions(c)) return e;
  if (error e = loadItemCombinations(files, c)) return e;
  // 27-28: NPC combat profiles, then loot.
  if (error e = loadNPCCombat(files, c, c.NPCCombatProfiles)) return e;
  // The second argument is the read-only view to check against, the third the loot part to fill.
  if (error e = loadLoot(files, c, c)) return e;
  return {};
}

error loadGameData(const embeddedFS& files) {
  static bool loaded = false;
  if (loaded) return errorf("game data already loaded");
  // Set before loading, so a failed load counts too: a second call returns an error instead of
  // decoding into partly filled tables.
  loaded = true;
  return loadGameContent(files, globalContent());
}

const gameContent& gameData() { return globalContent(); }

bool ItemQualitySupported(std::uint32_t templateID, std::uint32_t quality) {
  return globalContent().ItemQualitySupported(templateID, quality);
}

}  // namespace qv
