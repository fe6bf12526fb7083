// The split of the loaded world into zones: where each table's entries go,
// and every fault that stops the start.
#include "world/world_partition.hpp"

#include "missions/accepted_mission.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

std::shared_ptr<character> being(std::uint32_t id, std::uint32_t playfield) {
  auto c = std::make_shared<character>();
  c->id = id;
  c->playfield = playfield;
  c->npc = id >= 1'000'000;
  return c;
}

itemPlacement inInventory(std::uint32_t player, std::uint32_t slot) {
  itemPlacement p;
  p.Player = player;
  p.Slot = slot;
  return p;
}

itemPlacement inBag(std::uint32_t bag, std::uint32_t slot) {
  itemPlacement p;
  p.Backpack = bag;
  p.Slot = slot;
  return p;
}

// A small world: player 5 in playfield 100 with bag 20 in its inventory.
std::unique_ptr<server> smallWorld() {
  auto w = std::make_unique<server>();
  w->characters[5] = being(5, 100);
  w->items[20] = itemRecord{};
  w->itemPlacements[20] = inInventory(5, 64);
  w->worldResources = std::make_shared<const std::map<std::uint32_t, worldResource>>(
      std::map<std::uint32_t, worldResource>{{77, worldResource{300, {}, 1, 1}}});
  return w;
}

TEST(WorldPartition, EachNamedFault) {
  struct testCase {
    const char* name;
    std::function<void(server&)> fault;
    const char* want;
  };
  const testCase cases[] = {
      {"client without character", [](server& w) { w.clients[6] = std::make_shared<worldClient>(); },
       "client 6 has no character owner"},
      {"active NPC neither live nor saved", [](server& w) { w.activeNPCs.insert(1'000'001); },
       "active NPC 1000001 has no live or saved owner"},
      {"depleted resource that is no world resource", [](server& w) { w.depletedResources.insert(78); },
       "depleted resource 78 has no playfield"},
      {"bag without record",
       [](server& w) {
         w.items[10] = {};
         w.itemPlacements[10] = inBag(11, 1);
       },
       "item 10 has no parent bag 11"},
      {"bag inside a bag",
       [](server& w) {
         w.items[21] = {};
         w.itemPlacements[21] = inBag(20, 1);
         w.items[10] = {};
         w.itemPlacements[10] = inBag(21, 1);
       },
       "item 10 has a nested bag"},
      {"holder unknown",
       [](server& w) {
         w.items[10] = {};
         w.itemPlacements[10] = inInventory(9, 64);
       },
       "item 10 has no character owner 9"},
      {"mission unknown",
       [](server& w) {
         w.items[10] = {};
         w.itemPlacements[10].Mission = 9;
       },
       "item 10 has no mission owner 9"},
      {"resource unknown",
       [](server& w) {
         w.items[10] = {};
         w.itemPlacements[10].Resource = 78;
       },
       "item 10 has no resource owner 78"},
      {"empty placement",
       [](server& w) {
         w.items[10] = {};
         w.itemPlacements[10] = {};
       },
       "item 10 has an empty placement"},
      {"placed item without record", [](server& w) { w.itemPlacements[10] = inInventory(5, 65); },
       "placed item 10 has no record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(partitionWorld(*smallWorld())) << "the world without the fault splits";
    auto w = smallWorld();
    c.fault(*w);
    const auto items = w->items;
    const auto placements = w->itemPlacements;
    auto zones = partitionWorld(*w);
    ASSERT_FALSE(zones);
    EXPECT_EQ(zones.error().message(), c.want);
    EXPECT_EQ(w->items, items) << "a failed split takes nothing";
    EXPECT_EQ(w->itemPlacements, placements) << "a failed split takes nothing";
  }
}

TEST(WorldPartition, PlacesOfThings) {
  auto w = smallWorld();
  // In the bag in player 5's inventory: player 5's zone, its own slot kept.
  w->items[30] = itemRecord{1, 2, 3, 1, 0, {}};
  w->itemPlacements[30] = inBag(20, 4);
  // In a bag that lies nowhere: no zone, and the split goes on.
  w->items[40] = itemRecord{};
  w->items[41] = itemRecord{};
  w->itemPlacements[41] = inBag(40, 1);
  // On the corpse of an NPC that is not in memory: its stored owner's playfield.
  w->npcOwners[1'000'009] = 200;
  w->items[50] = itemRecord{};
  w->itemPlacements[50].Corpse = 1'000'009;
  // A mission's private world gets a zone though nothing lies in it; its
  // objective lies there.
  auto m = std::make_shared<acceptedMission>();
  m->id = 60;
  m->world = 70000;
  w->missionExpiry.push_back(m);
  w->items[61] = itemRecord{};
  w->itemPlacements[61].Mission = 60;
  w->worldItems[61] = worldItem{60, 0, {1, 2, 3}};
  // A world resource's depletion and pick-up.
  w->depletedResources.insert(77);
  w->items[70] = itemRecord{};
  w->itemPlacements[70].Resource = 77;
  // An NPC that only its saved copy places.
  savedNPC saved;
  saved.State.Character.Position.Playfield = 400;
  w->savedNPCs.emplace();
  (*w->savedNPCs)[1'000'002] = saved;
  w->activeNPCs.insert(1'000'002);
  // A simulated entry whose character was replaced is dropped.
  w->characters[1'000'003] = being(1'000'003, 100);
  w->simulatedNPCs[1'000'003] = being(1'000'003, 100);

  auto zones = partitionWorld(*w);
  ASSERT_TRUE(zones) << zones.error().message();
  std::vector<std::uint32_t> playfields;
  for (const auto& [pf, zone] : *zones) playfields.push_back(pf);
  EXPECT_EQ(playfields, (std::vector<std::uint32_t>{100, 200, 300, 400, 70000}));

  server& home = *zones->at(100);
  EXPECT_EQ(home.characters.at(5), w->characters.at(5)) << "the same character, not a copy";
  EXPECT_EQ(home.itemPlacements.at(30), inBag(20, 4));
  EXPECT_EQ(home.items.at(30), (itemRecord{1, 2, 3, 1, 0, {}}));
  EXPECT_TRUE(home.itemPlacements.contains(20));
  EXPECT_TRUE(home.simulatedNPCs.empty());
  for (const auto& [pf, zone] : *zones) {
    EXPECT_FALSE(zone->items.contains(40) || zone->items.contains(41)) << pf;
    EXPECT_FALSE(zone->itemPlacements.contains(41)) << pf;
    EXPECT_EQ(zone->playfield, 0u) << pf;
    EXPECT_TRUE(zone->savedNPCs.has_value()) << pf;
  }
  EXPECT_TRUE(zones->at(200)->items.contains(50));
  EXPECT_EQ(zones->at(70000)->worldItems.at(61), (worldItem{60, 0, {1, 2, 3}}));
  EXPECT_TRUE(zones->at(300)->depletedResources.contains(77));
  EXPECT_TRUE(zones->at(300)->items.contains(70));
  EXPECT_TRUE(zones->at(400)->activeNPCs.contains(1'000'002));
  EXPECT_TRUE(zones->at(400)->savedNPCs->contains(1'000'002));
  // The zones took the placed items; what lies nowhere stays behind.
  std::vector<std::uint32_t> leftItems, leftPlacements;
  for (const auto& [id, r] : w->items) leftItems.push_back(id);
  for (const auto& [id, p] : w->itemPlacements) leftPlacements.push_back(id);
  EXPECT_EQ(leftItems, (std::vector<std::uint32_t>{40, 41}));
  EXPECT_EQ(leftPlacements, (std::vector<std::uint32_t>{41}));
  EXPECT_TRUE(w->worldItems.empty());
}

}  // namespace
}  // namespace qv
