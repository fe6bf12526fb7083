/*
 * Fills the content tables directly, without the loader, and hands them with the door links to
 * buildItemCatalog. Tests add their rows first, adjust the returned references where a row needs
 * more fields, and call build last, because the index reflects the content at that moment. Items
 * and groups are reached through pointers into the fixture's own containers, so the fixture has to
 * outlive the index and whatever is read through it.
 */
#pragma once
// A small game content built in code for the item catalog: items, playfields,
// NPC groups, loot, shops and doors are added by the test that needs them,
// so each test shows exactly the rows its case rests on.
#include "gamedata/load.hpp"
#include "gamedata/zone_links.hpp"
#include "item_catalog/catalog_index.hpp"

#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

namespace qv {

struct catalogFixture {
  gameContent content;
  zoneLinkSet links;
  std::deque<NPCGroup> groups;

  // ItemsByID keeps the address of the record, not a copy, so changes through the returned
  // reference are seen by the build. Stats keep their order and their duplicates, which matters
  // where the first of two equal keys decides. Passing nullopt as quality makes an item that gets
  // no catalog row.
  Item& addItem(std::uint32_t id, std::string name, std::optional<std::uint32_t> quality = 1,
                std::initializer_list<ItemStat> stats = {}, std::uint32_t kind = 51005) {
    Item& record = content.ItemRecords.emplace_back();
    record.RecordType = itemRecordType;
    record.ID = id;
    record.HeaderWords = {kind, 0, 0, 0};
    record.Quality = quality;
    record.Name = sharedText(std::move(name));
    record.Stats.Pairs.assign(stats.begin(), stats.end());
    content.ItemsByID[id] = &record;
    return record;
  }
  // Both ends map to the same pair, so a lookup by either template finds the family.
  void addFamily(std::uint32_t low, std::uint32_t high) {
    content.ItemFamilies[low] = {low, high};
    content.ItemFamilies[high] = {low, high};
  }
  void addPlayfield(std::uint32_t id, std::string name, bool outdoor) {
    Playfield& p = content.Playfields[id];
    p.Name = std::move(name);
    p.Outdoor = outdoor;
  }
  // Doors keep the order of the calls, and expected entrance lists follow it. Destination 0 stands
  // for a door that leads nowhere.
  void addDoor(std::uint32_t playfield, std::uint32_t id, vec3 position, std::uint32_t destination,
               bool isReturn = false) {
    zoneDoor door;
    door.ID = id;
    door.Position = position;
    door.Destination = destination;
    door.Return = isReturn;
    links[playfield].Doors.push_back(door);
  }
  // The deque owns the group while the content holds a pointer to it; adding at the end of a deque
  // leaves earlier elements where they are, so both the pointers and the returned references stay
  // valid.
  NPCGroup& addGroup(std::string id, std::string name, std::array<std::uint16_t, 2> levels,
                     std::vector<vec3> positions) {
    NPCGroup& g = groups.emplace_back();
    g.ID = std::move(id);
    g.Name = std::move(name);
    g.Levels = levels;
    g.Positions = std::move(positions);
    g.AppearanceStatus = "inferred_species";
    content.NPCGroups[g.ID] = &g;
    return g;
  }
  // `count` positions along x from (first, 0, 0), one unit apart.
  static std::vector<vec3> positionsFrom(float first, std::size_t count) {
    std::vector<vec3> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back({first + static_cast<float>(i), 0, 0});
    return out;
  }
  // Groups are named by their IDs and pools by their names, so both must match the strings given
  // to addGroup and addPool.
  void addTable(std::string key, std::string name, std::vector<std::string> groupIDs, std::vector<LootPoolRoll> pools,
                std::vector<NPCLoot> drops = {}) {
    LootTable& t = content.LootTables[std::move(key)];
    t.Name = std::move(name);
    t.Groups = std::move(groupIDs);
    t.Pools = std::move(pools);
    t.Drops = std::move(drops);
  }
  // A pool whose candidates at each level are given directly (the loader
  // derives them from the groups; here the test chooses them).
  LootPool& addPool(std::string name, std::vector<std::uint32_t> items,
                    std::map<std::uint16_t, std::vector<std::uint32_t>> candidates) {
    LootPool& pool = content.LootPools[std::move(name)];
    pool.Items = std::move(items);
    pool.MinimumLevel = 1;
    pool.Evidence = "seen";
    pool.Candidates = std::move(candidates);
    return pool;
  }

  // The shop number is an item template and also the key of its rows in ShopStock.
  void addMachine(std::uint32_t id, std::uint32_t shop, std::uint32_t playfield, vec3 position) {
    ShopMachine& m = content.ShopMachines[id];
    m.Template = shop;
    m.Playfield = playfield;
    m.Position = position;
  }
  // Booth and template share one ID, which is how a mission finds its place.
  MissionTemplate& addMission(std::uint32_t id, std::string description, std::uint32_t playfield, vec3 booth) {
    MissionBooth& b = content.MissionBooths[id];
    b.Playfield = playfield;
    b.Position = booth;
    MissionTemplate& m = content.MissionTemplates[id];
    m.Description = std::move(description);
    return m;
  }

  itemCatalogIndex build() const { return buildItemCatalog(content, links); }
};

inline NPCLoot catalogDrop(std::uint32_t templateID, std::array<std::uint32_t, 2> quality, std::uint32_t chance,
                           std::string evidence, std::string inference = "") {
  NPCLoot d;
  d.Template = templateID;
  d.Quality = quality;
  d.Chance = chance;
  d.Evidence = std::move(evidence);
  d.Inference = std::move(inference);
  return d;
}

// Keeps list order and repeats, so a source listed twice shows up twice.
inline std::vector<std::string> kindsOf(const sourceList& sources) {
  std::vector<std::string> out;
  for (const sourceRef& s : sources) out.push_back(s->kind);
  return out;
}

}  // namespace qv
