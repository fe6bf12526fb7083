/*
 * Checks how the item catalog finds where an item comes from and where on the map that is. Doors
 * are first walked backwards to give each interior the outdoor doors that lead to it; locations
 * inside are then moved to those doors. The index build gathers sources from loot, pickups, shops,
 * crafting, missions and starter equipment into one list per item family, read back with
 * familySources. Most tests build a small fixture, and the last one runs the same build on the
 * shipped content.
 */
#include "item_catalog/catalog_index.hpp"

#include "assets/embedded_fs.hpp"
#include "item_catalog/catalog_fixture.hpp"
#include "items/starting_items.hpp"
#include "support/shipped_content.hpp"

#include <gtest/gtest.h>

namespace qv {

namespace {

// Follows the order of places() and keeps repeats, so two positions of one group give its name
// twice.
std::vector<std::string> indexLocationNames(const itemSource& s) {
  std::vector<std::string> out;
  for (const itemSourceLocation& l : s.places()) out.push_back(l.name);
  return out;
}

// Outdoor 10 and 11; interiors 20 ⇄ 21 (a cycle behind 10's door), 30 behind
// an interior nobody reaches, 40 behind three outdoor doors.
catalogFixture doorsFixture() {
  catalogFixture f;
  f.addPlayfield(10, "Meadow", true);
  f.addPlayfield(11, "Coast", true);
  f.addPlayfield(20, "Cellar", false);
  f.addPlayfield(21, "Crypt", false);
  f.addPlayfield(30, "Sealed Room", false);
  f.addPlayfield(31, "Sealed Hall", false);
  f.addPlayfield(40, "Market Hall", false);
  // The order of these calls is also the order expected for playfield 40: doors 1002 and 1003 of
  // playfield 10, then 1101 of playfield 11.
  f.addDoor(10, 1001, {1, 0, 1}, 20);
  f.addDoor(20, 2001, {2, 0, 2}, 21);
  f.addDoor(21, 2101, {3, 0, 3}, 20);
  f.addDoor(20, 2002, {4, 0, 4}, 10, true);  // a way back never counts
  f.addDoor(31, 3101, {5, 0, 5}, 30);
  f.addDoor(10, 1002, {6, 0, 6}, 40);
  f.addDoor(10, 1003, {7, 0, 7}, 40);
  f.addDoor(11, 1101, {8, 0, 8}, 40);
  f.addDoor(11, 1102, {9, 0, 9}, 0);  // leads nowhere
  return f;
}

}  // namespace

TEST(CatalogEntrances, WalkBackToTheFirstOutdoorDoors) {
  const catalogFixture f = doorsFixture();
  const entranceMap e = catalogEntrances(f.content, f.links);
  // Crypt is entered from Cellar and Cellar from Meadow, so both get the Meadow door at (1, 0, 1).
  // The name is empty because an entrance map holds places alone. Playfield 30 has an entry with
  // no doors, whereas 31, which no door leads into, has no entry.
  const sourceLocationList fromMeadow{{"", 10, {1, 0, 1}}};
  EXPECT_EQ(e.at(20), fromMeadow);
  EXPECT_EQ(e.at(21), fromMeadow) << "the cycle 20-21 ends";
  EXPECT_TRUE(e.at(30).empty()) << "reached only from an interior nobody reaches";
  const sourceLocationList market{{"", 10, {6, 0, 6}}, {"", 10, {7, 0, 7}}, {"", 11, {8, 0, 8}}};
  EXPECT_EQ(e.at(40), market);
  EXPECT_FALSE(e.contains(10)) << "outdoor playfields get no entry";
  EXPECT_FALSE(e.contains(31)) << "no door leads into 31";
}

TEST(CatalogEntrances, TheDynamicDoorOf505LeadsTo120UnlessItIsAWayBack) {
  struct entranceCase {
    std::uint32_t destination;
    bool isReturn;
    bool reaches120;
  };
  // The door with this ID reaches 120 whether it has no destination or names 705, so its stored
  // destination is not used. The return flag still wins: a way back gives no entrance.
  const entranceCase cases[] = {{0, false, true}, {705, false, true}, {0, true, false}};
  for (const entranceCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.destination << " return " << c.isReturn);
    catalogFixture f;
    f.addPlayfield(505, "Glasswater", true);
    f.addPlayfield(120, "Annex", false);
    f.addDoor(505, dynamicEntranceDoor, {300, 10, 360}, c.destination, c.isReturn);
    f.addDoor(505, 7777, {1, 1, 1}, 0);  // another door without destination still counts for nothing
    const entranceMap e = catalogEntrances(f.content, f.links);
    if (c.reaches120) {
      ASSERT_TRUE(e.contains(120));
      EXPECT_EQ(e.at(120), (sourceLocationList{{"", 505, {300, 10, 360}}}));
    } else {
      EXPECT_FALSE(e.contains(120));
    }
  }
}

TEST(CatalogEntrances, InteriorLocationsMoveToTheirOutdoorDoors) {
  const catalogFixture f = doorsFixture();
  const entranceMap e = catalogEntrances(f.content, f.links);
  // One location inside 40 becomes three, each at an outdoor door, with the interior's name added
  // to the label. Where the entrance list is empty, as for 30, or the playfield is outdoors, the
  // location is kept as it was. Results are appended in call order.
  sourceLocationList out;
  appendThroughEntrances(f.content, e, {"Clerk", 40, {50, 0, 50}}, out);
  appendThroughEntrances(f.content, e, {"Ghost", 30, {5, 5, 5}}, out);
  appendThroughEntrances(f.content, e, {"Cow", 10, {70, 0, 70}}, out);
  const sourceLocationList expected{{"Clerk - Market Hall entrance", 10, {6, 0, 6}},
                                    {"Clerk - Market Hall entrance", 10, {7, 0, 7}},
                                    {"Clerk - Market Hall entrance", 11, {8, 0, 8}},
                                    {"Ghost", 30, {5, 5, 5}},
                                    {"Cow", 10, {70, 0, 70}}};
  EXPECT_EQ(out, expected);
}

TEST(CatalogIndex, GroupIDsNameTheirPlayfield) {
  // The number before the first slash is the playfield, or the whole text if there is no slash.
  // Text that is not a number, a minus sign and a value beyond 32 bits each give 0, as 99999999999
  // does against a maximum of 4294967295.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"540/district/0/group/1", 540}, {"705", 705}, {"abc/1", 0}, {"", 0}, {"-5/x", 0}, {"99999999999/x", 0}};
  for (const auto& [id, playfield] : cases) EXPECT_EQ(npcSourcePlayfield(id), playfield) << id;
}

// Combat-profile drops merge per group by family, chance and notes; the
// level range runs from the first to the last level with a drop.
TEST(CatalogIndex, CombatProfileDropsMergePerGroup) {
  catalogFixture f;
  f.addPlayfield(10, "Meadow", true);
  f.addItem(1001, "Blade", 5);
  f.addItem(1002, "Blade", 50);
  f.addFamily(1001, 1002);
  f.addItem(1003, "Ring", 3);
  NPCGroup& g = f.addGroup("10/district/0/group/0", "Wolf", {5, 7}, {{1, 0, 1}, {2, 0, 2}});
  g.MonsterData = 77;
  // The group spans levels 5 to 7, so the drop at level 4 is left out. Level 5 offers 1001 at 4 to
  // 6 and level 7 offers 1002 at 40 to 50; as one family with equal chance and notes they become
  // quality 4 to 50 at levels 5 to 7, although level 6 adds nothing. The last drop differs in its
  // inference and stays a source of its own at level 7.
  auto& levels = f.content.NPCCombatProfiles[77];
  levels[4].Loot = {catalogDrop(1003, {1, 1}, 10, "e")};  // below the group's levels
  levels[5].Loot = {catalogDrop(1001, {4, 6}, 10, "e"), catalogDrop(1003, {3, 3}, 0, "e")};
  levels[6].Loot = {catalogDrop(1003, {3, 3}, 5, "e")};
  levels[6].Groups = {"another/group"};  // not this group's profile
  levels[7].Loot = {catalogDrop(1002, {40, 50}, 10, "e"), catalogDrop(1002, {40, 50}, 10, "e", "i")};
  const itemCatalogIndex index = f.build();

  const sourceList& blades = familySources(index, 1002);
  // Compares addresses, so an equal copy of the list would not pass.
  EXPECT_EQ(&blades, &familySources(index, 1001)) << "both ends of a family share one list";
  ASSERT_EQ(blades.size(), 2u);
  const itemSource& merged = *blades[0];
  EXPECT_EQ(merged.kind, "Loot");
  EXPECT_EQ(merged.name, "Wolf (10/district/0/group/0)");
  EXPECT_EQ(merged.quality, (std::array<std::uint32_t, 2>{4, 50}));
  EXPECT_EQ(merged.level, (std::array<std::uint16_t, 2>{5, 7}));
  EXPECT_EQ(merged.chance, 10u);
  EXPECT_EQ(indexLocationNames(merged), (std::vector<std::string>{"Wolf", "Wolf"}));
  EXPECT_EQ(blades[1]->inference, "i") << "other notes make another source, after the first in key order";
  EXPECT_EQ(blades[1]->level, (std::array<std::uint16_t, 2>{7, 7}));
  EXPECT_TRUE(familySources(index, 1003).empty()) << "chance 0, levels outside the group and foreign profiles";
}

TEST(CatalogIndex, WorldPickupsOfferOneQualityPerPosition) {
  struct pickupCase {
    std::size_t positions;
    std::array<std::uint32_t, 2> quality;
  };
  // Each position adds one quality from the group's lowest level up, capped at its highest: 3
  // positions from 10 give 10 to 12, 60 would reach 69 but stop at 50, and a single one gives 10
  // to 10.
  const pickupCase cases[] = {{3, {10, 12}}, {60, {10, 50}}, {1, {10, 10}}};
  for (const pickupCase& c : cases) {
    SCOPED_TRACE(c.positions);
    catalogFixture f;
    f.addItem(1010, "Ore", 10);
    // The group's template code leads to this entry, and the entry to the item the pickup yields.
    f.content.NPCNames.Templates["ORE1"].ItemTemplate = 1010;
    NPCGroup& g =
        f.addGroup("10/district/0/group/0", "Ore Vein", {10, 50}, catalogFixture::positionsFrom(0, c.positions));
    g.StaticMesh = 7001;
    g.TemplateCode = "ORE1";
    const itemCatalogIndex index = f.build();
    const sourceList& ore = familySources(index, 1010);
    ASSERT_EQ(ore.size(), 1u);
    EXPECT_EQ(ore[0]->kind, "World pickup");
    EXPECT_EQ(ore[0]->name, "Ore Vein");
    EXPECT_EQ(ore[0]->quality, c.quality);
    EXPECT_EQ(ore[0]->places().size(), c.positions);
  }
}

TEST(CatalogIndex, ShopsFromMachinesWithUseAndFromVendors) {
  catalogFixture f;
  f.addPlayfield(10, "Meadow", true);
  f.addPlayfield(40, "Market Hall", false);
  f.addDoor(10, 1002, {6, 0, 6}, 40);
  // Each shop differs in one condition. 1100 has a usable machine and stock; in 1101 the first
  // value for stat 30 is 1, so the later 8 does not help; 1102 has neither the stat nor a machine
  // but is sold by a vendor; 1103 has a working machine and no stock.
  f.addItem(1100, "Corner Shop", 1, {{30, 8}}, 51035);
  f.addItem(1101, "Dead Machine", 1, {{30, 1}, {30, 8}}, 51035);  // the first `can` counts
  f.addItem(1102, "Vendor Stock", 1, {}, 51035);
  f.addItem(1103, "Unsold Shop", 1, {{30, 8}}, 51035);
  f.addItem(1001, "Blade", 5);
  f.addItem(1002, "Blade", 50);
  f.addFamily(1001, 1002);
  f.addMachine(5, 1100, 40, {1, 0, 1});
  f.addMachine(6, 1101, 10, {2, 0, 2});
  f.addMachine(7, 1103, 10, {3, 0, 3});
  f.content.ShopStock[1100] = {{1001, 5}, {1002, 5}, {1001, 50}};
  f.content.ShopStock[1101] = {{1001, 5}};
  f.content.ShopStock[1102] = {{1001, 5}};
  f.content.ShopStock[1104] = {{1001, 5}};  // stock without a machine or a vendor
  NPCGroup& vendor = f.addGroup("10/district/0/group/0", "Trader", {1, 1}, {{9, 0, 9}});
  vendor.ShopTemplate = 1102;
  const itemCatalogIndex index = f.build();

  const sourceList& blades = familySources(index, 1001);
  ASSERT_EQ(blades.size(), 4u);
  EXPECT_EQ(blades[0]->shop, 1100u);
  // The stock rows for 1001 and 1002 at quality 5 fall into one family and one range, so the
  // pointers themselves are equal. The row at 50 has another range and needs its own source.
  EXPECT_EQ(blades[0], blades[1]) << "two rows of one family at one range list the same source twice";
  EXPECT_EQ(blades[2]->quality, (std::array<std::uint32_t, 2>{50, 50}));
  EXPECT_EQ(blades[0]->places(), blades[2]->places()) << "one shop's sources share its locations";
  EXPECT_EQ(blades[0]->locations, blades[2]->locations);
  EXPECT_EQ(blades[0]->name, "Corner Shop");
  // The machine stands inside Market Hall, so its location is moved to door 1002 in Meadow and
  // labelled accordingly; the vendor below is already outdoors and keeps its own position.
  EXPECT_EQ(indexLocationNames(*blades[0]),
            (std::vector<std::string>{"Corner Shop (machine 5) - Market Hall entrance"}));
  EXPECT_EQ(blades[3]->shop, 1102u);
  EXPECT_EQ(blades[3]->places(), (sourceLocationList{{"Trader", 10, {9, 0, 9}}}));
}

// One family offered every way: the list runs table drops, pool rolls, group
// loot and pickups, shops, crafting, missions, starter equipment.
TEST(CatalogIndex, FamilyListOrderAndMissionSources) {
  catalogFixture f;
  f.addItem(1001, "Blade", 5);
  f.addItem(1200, "Shop", 1, {{30, 8}}, 51035);
  f.addItem(1300, "Satchel", 7);
  f.addMachine(1, 1200, 10, {0, 0, 0});
  f.content.ShopStock[1200] = {{1001, 5}};
  f.content.ItemCombinations[1300][1001].Result = 1001;
  MissionTemplate& fetch = f.addMission(9, "Fetch it", 10, {4, 0, 4});
  fetch.ObjectiveItem = 1300;
  fetch.RewardItems = {1001, 0, 1300};
  // Without a booth a mission has no place to be offered, so this reward must not add a second
  // entry to the list below.
  f.content.MissionTemplates[10].RewardItems = {1001};  // no booth
  NPCGroup& g = f.addGroup("10/a", "Wolf", {1, 1}, {{1, 0, 1}});
  g.MonsterData = 77;
  f.content.NPCCombatProfiles[77][1].Loot = {catalogDrop(1001, {5, 5}, 9, "e")};
  NPCGroup& toad = f.addGroup("10/b", "Toad", {1, 1}, {{2, 0, 2}});
  toad.MonsterData = 78;
  f.addTable("t", "Toad remains", {"10/b"}, {{"p", 20}}, {catalogDrop(1001, {5, 5}, 3, "e")});
  f.addPool("p", {1001}, {{1, {1001}}});
  const itemCatalogIndex index = f.build();

  // The three loot entries come from the table's direct drop, its pool roll and the wolf's combat
  // profile, in that order. Toad has a MonsterData value but no profile, so it contributes through
  // the table alone.
  EXPECT_EQ(kindsOf(familySources(index, 1001)),
            (std::vector<std::string>{"Loot", "Loot", "Loot", "Shop", "Crafted", "Mission reward"}));
  const sourceList& satchel = familySources(index, 1300);
  // Mission 9 names 1300 as its objective and again among its rewards, and both entries carry the
  // objective's kind. Being an ingredient adds no source, since crafting counts for the result.
  ASSERT_EQ(kindsOf(satchel), (std::vector<std::string>{"Mission objective", "Mission objective"}));
  EXPECT_EQ(satchel[0]->quality, (std::array<std::uint32_t, 2>{7, 7}));
  EXPECT_EQ(satchel[0]->places(), (sourceLocationList{{"Mission booth", 10, {4, 0, 4}}}));
  const itemSource& reward = *familySources(index, 1001)[5];
  EXPECT_EQ(reward.name, "Fetch it");
  // The reward carries the range 0 to 0 although the blade has quality 5; the objective above and
  // the crafted result below take the quality of their item instead.
  EXPECT_EQ(reward.quality, (std::array<std::uint32_t, 2>{0, 0}));
  const itemSource& crafted = *familySources(index, 1001)[4];
  EXPECT_EQ(crafted.name, "Combine");
  EXPECT_EQ(crafted.ingredients, (std::array<std::uint32_t, 2>{1300, 1001}));
  EXPECT_EQ(crafted.quality, (std::array<std::uint32_t, 2>{5, 5}));
}

TEST(CatalogIndex, StarterEquipmentOncePerTemplate) {
  catalogFixture f;
  // The content is empty, so these sources come from the starting item lists and need no item
  // record. The 12 professions and 3 sides give 36 lists, and a template that several of them
  // share must still have a single source.
  const itemCatalogIndex index = f.build();
  for (std::uint16_t profession = 1; profession <= 12; ++profession) {
    for (std::uint16_t side = 0; side <= 2; ++side) {
      for (std::uint32_t t : startingItemTemplates(profession, side)) {
        const sourceList& sources = familySources(index, t);
        ASSERT_EQ(sources.size(), 1u) << t;
        EXPECT_EQ(sources[0]->name, "Issued during character creation");
      }
    }
  }
}

TEST(CatalogIndex, RowsByNameThenTemplateWithTheirClasses) {
  catalogFixture f;
  f.addItem(1003, "b", 1, {{76, 2}});
  f.addItem(1002, "a", 1);
  f.addItem(1001, "b", 1, {{76, 1}});
  f.addItem(1004, "B", 1, {{76, 1}});
  f.addItem(1005, "a", std::nullopt, {{76, 9}});
  const itemCatalogIndex index = f.build();
  std::vector<std::uint32_t> ids;
  for (const Item* i : index.items) ids.push_back(i->ID);
  // Names compare by character code, so "B" comes before "a" and "b", and the two items called "b"
  // follow their template numbers. 1005 has no quality and gets no row.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1004, 1002, 1001, 1003}));
  // The classes are the distinct values of stat 76 in ascending order, with 0 for 1002, which
  // lacks the stat. The 9 of 1005 is absent because that item has no row.
  EXPECT_EQ(index.categories, (std::vector<std::uint32_t>{0, 1, 2}));
}

// The shipped content: the dynamic door of 505 and the 120-125 cycle behind
// it, and every template with a quality listed.
TEST(CatalogIndex, ShippedContent) {
  const gameContent& content = shippedContent();
  const auto links = readZoneLinks(embeddedFiles().sub("assets"));
  ASSERT_TRUE(links) << links.error().message();
  // The link set is passed by address, so links is kept as a local that lives as long as the
  // index.
  const itemCatalogIndex index = buildItemCatalog(content, catalogLinkSet(&*links));
  const sourceLocationList door{{"", 505, {300, 10, 360}}};
  // 125 lies behind 120, so both must resolve to the same outdoor door, and the walk has to end
  // despite the cycle between them.
  EXPECT_EQ(index.entrances.at(120), door);
  EXPECT_EQ(index.entrances.at(125), door);
  // Counts the expected rows from the content itself, so the check holds when items are added or
  // removed.
  std::size_t withQuality = 0;
  for (const auto& [id, record] : content.ItemsByID) withQuality += record->Quality ? 1 : 0;
  EXPECT_EQ(index.items.size(), withQuality);
  EXPECT_FALSE(index.families.empty());
}

}  // namespace qv
