#pragma once
// The game-content tables: decoded once from the embedded YAML data set before
// the server runs, checked against each other, indexed, and read without locks
// afterwards (nothing writes them once loading has finished).
#include "assets/embedded_fs.hpp"
#include "gamedata/npc_tables.hpp"
#include "gamedata/types.hpp"
#include "task/error.hpp"
#include "protocol/identity_types.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

// Every table of the data set. Records that indexes point at live in
// node-based containers (std::map, std::deque) or in vectors that are complete
// before indexing, so the pointers stay valid for the life of the tables.
struct gameContent : npcContentTables {
  // population_evidence.yaml
  NPCData NPCPopulationEvidence;
  NPCExtractionEvidence NPCExtraction;
  NPCNameData NPCNames;
  std::vector<Monster> MonsterRecords;
  std::unordered_map<std::uint32_t, const Monster*> MonstersByData;
  std::map<std::uint32_t, CorpsePose> CorpsePoses;
  MapCoordinateData MapCoordinates;
  TerrainExtractionEvidence TerrainEvidence;
  std::map<std::uint32_t, Playfield> Playfields;
  PlayerAppearanceData PlayerAppearances;
  std::map<std::uint32_t, TerminalLocation> Banks;
  std::map<std::uint32_t, TerminalLocation> Clinics;
  std::map<std::uint32_t, InformationTerminal> InformationTerminals;
  InsuranceData Insurance;
  std::map<std::uint32_t, ShopMachine> ShopMachines;
  std::map<std::uint32_t, MissionBooth> MissionBooths;
  std::map<std::uint32_t, MissionTemplate> MissionTemplates;
  std::map<std::uint16_t, std::array<std::uint16_t, 11>> MissionLevels;
  std::map<std::uint32_t, std::vector<ShopItem>> ShopStock;
  std::map<std::uint16_t, ProfessionResource> ProfessionResources;
  std::vector<std::uint32_t> ExperienceTable;
  IPTrainingData IPTraining;

  // zones/*.yaml: every decoded zone file in name order; NPCPlayfields lists
  // those with districts by ascending id, NPCGroups indexes their groups.
  std::deque<NPCPlayfield> ZoneFiles;
  std::vector<const NPCPlayfield*> NPCPlayfields;
  std::vector<const NPCPopulationSource*> NPCPopulationSources;
  std::unordered_map<std::string, const NPCGroup*> NPCGroups;

  ItemCatalog ItemCatalogInfo;
  std::deque<Item> ItemRecords;
  std::unordered_map<std::uint32_t, const Item*> ItemsByID;
  std::unordered_map<std::uint32_t, const Item*> NanosByID;
  std::unordered_map<std::uint32_t, std::array<std::uint32_t, 2>> ItemFamilies;
  std::map<std::uint32_t, std::map<std::uint32_t, ItemCombination>> ItemCombinations;

  // The item record of a template (record type 1000020), or null.
  const Item* item(std::uint32_t templateID) const;
  // The nano program record of an id (record type 1040005), or null.
  const Item* nano(std::uint32_t id) const;
  const Monster* monster(std::uint32_t monsterData) const;
  // Whether an item instance of `templateID` may have `quality`: the record
  // has a quality, the asked one is not 0, and it equals the record's or lies
  // within the quality range of the template's family.
  bool ItemQualitySupported(std::uint32_t templateID, std::uint32_t quality) const;
};

// Loads the whole data set from `files` (the gamedata tree) into `out`, which
// must be freshly constructed. Every decoding error and failed check is
// returned; `out` must not be used then.
error loadGameContent(const embeddedFS& files, gameContent& out);

// Loads the process-wide tables; called once, before the server's main routine.
error loadGameData(const embeddedFS& files);
// The process-wide tables (empty before loadGameData).
const gameContent& gameData();
// ItemQualitySupported on the process-wide tables.
bool ItemQualitySupported(std::uint32_t templateID, std::uint32_t quality);

// The single-table files of the data set, in load order.
const std::vector<std::string>& gameDataFileNames();

}  // namespace qv
