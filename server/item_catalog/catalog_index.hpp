#pragma once
// The item catalog index: for every item family of the game content, every
// way to obtain it (loot, world pickups, shops, crafting, missions, starter
// equipment) with the quality range offered and the map locations. Built
// once from read-only tables and never changed: every reader shares it
// without locks, and nobody may write through a source or a location list
// (lists are shared between sources, so they are held as const).
#include "gamedata/types.hpp"
#include "gamedata/zone_links.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct gameContent;
struct Item;

// The source kinds, as shown.
inline constexpr std::string_view sourceKindLoot = "Loot";
inline constexpr std::string_view sourceKindPickup = "World pickup";
inline constexpr std::string_view sourceKindShop = "Shop";
inline constexpr std::string_view sourceKindCrafted = "Crafted";
inline constexpr std::string_view sourceKindObjective = "Mission objective";
inline constexpr std::string_view sourceKindReward = "Mission reward";
inline constexpr std::string_view sourceKindStarter = "Starter equipment";

// The door of playfield 505 that always counts as leading to playfield 120,
// whatever destination the link file gives it (its destination is chosen at
// run time by the game).
inline constexpr std::uint32_t dynamicEntranceDoor = 3221291513;
inline constexpr std::uint32_t dynamicEntranceDoorPlayfield = 505;
inline constexpr std::uint32_t dynamicEntranceDoorTarget = 120;

struct itemSourceLocation {
  std::string name;
  std::uint32_t playfield = 0;
  vec3 position{};
  friend bool operator==(const itemSourceLocation&, const itemSourceLocation&) = default;
};

using sourceLocationList = std::vector<itemSourceLocation>;
// A location list shared by every source that names it; read-only.
using sharedLocations = std::shared_ptr<const sourceLocationList>;

struct itemSource {
  std::string kind;
  std::string name;
  std::uint32_t shop = 0;                      // the shop template of a shop source
  std::array<std::uint32_t, 2> ingredients{};  // a crafted source's two inputs
  std::array<std::uint32_t, 2> quality{};      // lowest, highest offered; a reward may be 0
  std::uint32_t chance = 0;                    // percent per roll (loot)
  std::string pool;                            // the pool's name as stored (pool sources)
  std::array<std::int64_t, 2> candidates{};    // pool sources: fewest, most competing items
  std::string evidence;
  std::string inference;
  std::array<std::uint16_t, 2> level{};  // NPC levels of a loot source
  std::vector<std::string> groups;       // pool sources: the NPC groups that roll the pool
  sharedLocations locations;             // never null once built

  const sourceLocationList& places() const;
};

using sourceRef = std::shared_ptr<const itemSource>;
using sourceList = std::vector<sourceRef>;
using familySourceMap = std::map<std::uint32_t, sourceList>;
using entranceMap = std::map<std::uint32_t, sourceLocationList>;

struct itemCatalogIndex {
  const gameContent* content = nullptr;  // the tables the index was built from; outlive it
  familySourceMap families;
  entranceMap entrances;
  std::vector<const Item*> items;         // templates with a quality, by name then id
  std::vector<std::uint32_t> categories;  // distinct item classes of `items`, ascending
};

// The family of a template: the low end of its family pair, else itself.
std::uint32_t itemFamily(const gameContent& content, std::uint32_t templateID);

// The playfield an NPC group id names: the decimal text before the first "/"
// (the whole id without one); 0 when that is not a number.
std::uint32_t npcSourcePlayfield(std::string_view groupID);

// Whether a playfield counts as outdoor (a playfield the table lacks does not).
bool outdoorPlayfield(const gameContent& content, std::uint32_t playfield);
// A playfield's name; empty for one the table lacks.
std::string_view playfieldName(const gameContent& content, std::uint32_t playfield);

// The outdoor door positions from which each indoor playfield is reached,
// walking backwards through interiors (each visited once, so cycles end),
// from the "target" link set.
entranceMap catalogEntrances(const gameContent& content, const zoneLinkSet& links);

// The entrance rule: a location inside a playfield with entrances becomes one
// copy per entrance ("<name> - <playfield> entrance" at the outdoor door);
// any other location is appended unchanged.
void appendThroughEntrances(const gameContent& content, const entranceMap& entrances,
                            const itemSourceLocation& location, sourceLocationList& out);

// Adds the fixed drops and pool rolls of the loot tables to `families`.
void addTableLootSources(const gameContent& content, familySourceMap& families, const entranceMap& entrances);

// The "target" link set of a link table (the later layout's doors); an empty
// set without a table.
const zoneLinkSet& catalogLinkSet(const zoneLinkTable* table);

// The whole build: entrances, loot tables and pools, shop machines, NPC
// groups (vendors, combat loot, world pickups), shops, crafting, missions,
// starter equipment, then the catalog rows. `links` is the "target" set.
itemCatalogIndex buildItemCatalog(const gameContent& content, const zoneLinkSet& links);

// Fills `items` and `categories` of the index.
void buildRows(itemCatalogIndex& index);

// The sources of a template's family (empty when it has none).
const sourceList& familySources(const itemCatalogIndex& index, std::uint32_t templateID);

}  // namespace qv
