#pragma once
// What gamedata's loaders share: loadYAML and the steps of loadGameContent,
// grouped by table family (load_*.cpp). Only gamedata's own .cpp files include
// this header; it is the one that brings in yaml-cpp.
#include "assets/embedded_fs.hpp"
#include "gamedata/load.hpp"
#include "gamedata/yaml_decode.hpp"
#include "task/error.hpp"

#include <string_view>

namespace qv {

// Decodes the first document of one file of `files` strictly into `out`:
// "gamedata <file>: <decoder error>" on failure, the file system's error when
// the file cannot be read.
template <typename T>
error loadYAML(const embeddedFS& files, std::string_view name, T& out) {
  auto text = files.readFile(name);
  if (!text) return text.error();
  if (error e = decodeFirstYAMLDocument(*text, out)) return wrapf(e, "gamedata {}: {}", name, e);
  return {};
}

// The steps of loadGameContent, which runs them in its fixed order; each loads
// its tables into `c` and runs their own checks. A table's decoding lives in
// its family's file so that no one file instantiates the whole decoder.

// load_npcs.cpp
// Population evidence, NPC names, monsters (indexed), then the corpse poses
// checked against them.
error loadNPCEvidence(const embeddedFS& files, gameContent& c);
// zones/*.yaml: NPC populations, joined to their sources, outfits and shop stock.
error loadZones(const embeddedFS& files, gameContent& c);

// load_playfields.cpp
// Map coordinates, terrain evidence and playfields.
error loadPlayfieldTables(const embeddedFS& files, gameContent& c);

// load_tables.cpp (shops and the small single tables)
// Player appearances, banks, clinics, information and insurance terminals, and
// shop machines.
error loadTerminalTables(const embeddedFS& files, gameContent& c);
// Shop stock, profession resources, experience (checked) and IP training.
error loadCharacterTables(const embeddedFS& files, gameContent& c);
error checkShopStock(const gameContent& c);

// load_missions.cpp
// Mission booths, missions and mission levels (checked).
error loadMissionTables(const embeddedFS& files, gameContent& c);
// Missions against the items (doors and rewards).
error checkMissions(const gameContent& c);

// load_items.cpp
// items.yaml and items/*.yaml (indexed), the NPC outfit templates checked
// against them, then item families.
error loadItemTables(const embeddedFS& files, gameContent& c);
// item_combinations.yaml, checked against the items.
error loadItemCombinations(const embeddedFS& files, gameContent& c);

}  // namespace qv
