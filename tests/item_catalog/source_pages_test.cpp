/*
 * Checks where the catalogue says an item comes from: the sources built per item family, the short
 * texts that sum them up, and the pages of locations. Most tests fill a catalogFixture with
 * playfields, items, pools, groups and tables, build an index from it, and then query that index
 * by item id. Pool sources keep groups and levels in the index, and their locations are worked out
 * when a page is asked for. The summary and chance tests build their sources by hand instead.
 */
#include "item_catalog/source_pages.hpp"

#include "item_catalog/catalog_fixture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qv {

namespace {

std::shared_ptr<itemSource> pageSource(std::string kind, std::string name) {
  auto s = std::make_shared<itemSource>();
  s->kind = std::move(kind);
  s->name = std::move(name);
  // Starts with an empty list in place of a null pointer, so a test that needs locations replaces
  // the list and the others can leave it.
  s->locations = std::make_shared<const sourceLocationList>();
  return s;
}

std::size_t shownLocations(const sourcePageView& v) {
  std::size_t n = 0;
  for (const itemSource& s : v.sources) n += s.places().size();
  return n;
}

// A pool of twelve items rolled by two tables: eight candidates at level 10,
// twelve at level 20.
catalogFixture poolFixture() {
  catalogFixture f;
  f.addPlayfield(10, "Meadow", true);
  std::vector<std::uint32_t> items;
  for (std::uint32_t t = 1001; t <= 1012; ++t) {
    f.addItem(t, "Trinket", 1);
    items.push_back(t);
  }
  // Items 1001 to 1008 are candidates at both levels, 1009 to 1012 at level 20 only.
  f.addPool("odd_bits", items, {{10, {items.begin(), items.begin() + 8}}, {20, items}});
  f.addGroup("10/a", "Rat", {10, 10}, {{1, 0, 1}});
  f.addGroup("10/b", "Bat", {20, 20}, {{2, 0, 2}, {3, 0, 3}});
  f.addGroup("10/c", "Cat", {10, 20}, {{4, 0, 4}});
  // Tables a and b roll the pool at the same 30 percent and differ only in their groups, while
  // table c rolls it at 5 percent. That is what lets the test see two tables merge and one stay
  // apart.
  f.addTable("a", "Rat remains", {"10/a"}, {{"odd_bits", 30}});
  f.addTable("b", "Bat remains", {"10/b"}, {{"odd_bits", 30}});
  f.addTable("c", "Cat remains", {"10/c"}, {{"odd_bits", 5}});
  return f;
}

}  // namespace

TEST(CatalogPools, SourcesPerRollShareTheirGroups) {
  const catalogFixture f = poolFixture();
  const itemCatalogIndex index = f.build();
  const sourceList& early = familySources(index, 1001);  // a candidate at both levels
  ASSERT_EQ(early.size(), 2u);
  // Lower chances come first, so the 5 percent roll is at index 0 and the 30 percent roll at index
  // 1.
  EXPECT_EQ(early[0]->name, "odd bits pool (5% roll)") << "another chance, another source, in chance order";
  EXPECT_EQ(early[0]->groups, (std::vector<std::string>{"10/c"}));
  const itemSource& at30 = *early[1];
  EXPECT_EQ(at30.name, "odd bits pool (30% roll)");
  EXPECT_EQ(at30.pool, "odd_bits");
  EXPECT_EQ(at30.groups, (std::vector<std::string>{"10/a", "10/b"})) << "both tables' groups, one set of sources";
  EXPECT_EQ(at30.level, (std::array<std::uint16_t, 2>{10, 20}));
  // The fewest and the most candidates over the levels where this item can drop: 8 at level 10 and
  // 12 at level 20.
  EXPECT_EQ(at30.candidates, (std::array<std::int64_t, 2>{8, 12}));
  EXPECT_EQ(at30.evidence, "seen");

  const sourceList& late = familySources(index, 1012);  // a candidate at level 20 only
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[1]->level, (std::array<std::uint16_t, 2>{20, 20}));
  EXPECT_EQ(late[1]->candidates, (std::array<std::int64_t, 2>{12, 12}));
  // These are shared pointers, so equality means the very same source object. Items 1011 and 1012
  // are offered alike, at level 20 among 12 candidates.
  EXPECT_EQ(familySources(index, 1011)[1], late[1]) << "equal offers share one source within a roll";
  EXPECT_NE(early[1], late[1]);
}

TEST(CatalogPools, ChanceTexts) {
  struct chanceCase {
    std::string pool;
    std::uint32_t chance;
    std::array<std::int64_t, 2> candidates;
    std::string text;
  };
  // A roll from a pool is split evenly over its candidates: 30 percent over 8 to 12 gives 30/12 =
  // 2.5 and 30/8 = 3.75. The larger count therefore gives the lower bound. Equal bounds print
  // once, and numbers keep four significant digits, as in 20/3 = 6.667. Without a pool the chance
  // is shown as it is, and the candidate counts of zero are not divided by.
  const chanceCase cases[] = {
      {"", 25, {0, 0}, "25%"},    {"p", 30, {8, 12}, "2.5-3.75%"},    {"p", 30, {4, 6}, "5-7.5%"},
      {"p", 30, {3, 3}, "10%"},   {"p", 20, {3, 3}, "6.667%"},        {"p", 1, {100000, 100000}, "1e-05%"},
      {"p", 100, {1, 1}, "100%"}, {"p", 1, {3, 7}, "0.1429-0.3333%"},
  };
  for (const chanceCase& c : cases) {
    itemSource s;
    s.pool = c.pool;
    s.chance = c.chance;
    s.candidates = c.candidates;
    EXPECT_EQ(itemLootChance(s), c.text) << c.chance << " over " << c.candidates[0] << "-" << c.candidates[1];
  }
}

TEST(CatalogSummaries, SourceAndLootLines) {
  auto shopA = pageSource("Shop", "Corner");
  shopA->shop = 7;
  shopA->locations = std::make_shared<const sourceLocationList>(sourceLocationList(2));
  auto shopB = pageSource("Shop", "Kiosk");
  shopB->shop = 8;
  shopB->locations = std::make_shared<const sourceLocationList>(sourceLocationList(1));
  auto dropA = pageSource("Loot", "Rat remains");
  dropA->chance = 5;
  dropA->evidence = "seen";
  auto dropB = pageSource("Loot", "Rat remains");
  dropB->chance = 10;
  dropB->inference = "guessed";
  auto dropC = pageSource("Loot", "Bat remains");
  dropC->chance = 5;
  auto pickup = pageSource("World pickup", "Vein");
  auto crafted = pageSource("Crafted", "Combine");

  // Shop A is listed twice on purpose, and the order is mixed: the pickup comes before the crafted
  // source here but after it in the summary. Two of the three drops share a name, and the loot
  // count is 2.
  const sourceList all{shopA, dropA, pickup, shopB, shopA, dropB, crafted, dropC};
  EXPECT_EQ(itemSourceSummary(all), "Shops: 3; Loot: 2; Crafted; World pickup");
  const auto [chances, basis] = itemLootSummary(all);
  // Equal chances are merged and the highest comes first, the reverse of the order of the sources
  // in the index.
  EXPECT_EQ(chances, "10%, 5%");
  // Drop A has evidence, drop B only an inference and drop C neither, so each of the three labels
  // is needed once.
  EXPECT_EQ(basis, "Evidence recorded, Inferred, Unspecified");

  const sourceList none;
  EXPECT_EQ(itemSourceSummary(none), "No known acquisition source");
  EXPECT_EQ(itemLootSummary(none), (std::pair<std::string, std::string>{"No configured drop", ""}));
  const sourceList onlyShops{shopB};
  EXPECT_EQ(itemSourceSummary(onlyShops), "Shops: 1");
  EXPECT_EQ(itemLootSummary(onlyShops).first, "No configured drop");
}

// One family with 2,500 locations over three sources of 1,000, 1,000 and 500.
TEST(CatalogSourcePage, PagesOfAThousandLocations) {
  catalogFixture f;
  f.addPlayfield(10, "Meadow", true);
  f.addItem(1001, "Blade", 5);
  // The positions run on from group to group, so the x value of the first location shown tells
  // which of the 2,500 places a page starts at.
  f.addGroup("10/a", "Rat", {1, 1}, catalogFixture::positionsFrom(0, 1000));
  f.addGroup("10/b", "Bat", {1, 1}, catalogFixture::positionsFrom(1000, 1000));
  f.addGroup("10/c", "Cat", {1, 1}, catalogFixture::positionsFrom(2000, 500));
  f.addTable("a", "Rat remains", {"10/a"}, {}, {catalogDrop(1001, {5, 5}, 10, "e")});
  f.addTable("b", "Bat remains", {"10/b"}, {}, {catalogDrop(1001, {5, 5}, 10, "e")});
  f.addTable("c", "Cat remains", {"10/c"}, {}, {catalogDrop(1001, {5, 5}, 10, "e")});
  const itemCatalogIndex index = f.build();

  struct pageCase {
    std::int64_t asked;
    std::int64_t shown;
    std::array<std::size_t, 3> perSource;
    float firstX;
  };
  // A page outside 1 to 3 is moved to the nearest valid one. The largest 64-bit number is among
  // the cases because multiplying it by the page size before limiting it would overflow.
  const pageCase cases[] = {
      {1, 1, {1000, 0, 0}, 0},
      {0, 1, {1000, 0, 0}, 0},
      {-5, 1, {1000, 0, 0}, 0},
      {2, 2, {0, 1000, 0}, 1000},
      {3, 3, {0, 0, 500}, 2000},
      {99, 3, {0, 0, 500}, 2000},
      {std::numeric_limits<std::int64_t>::max(), 3, {0, 0, 500}, 2000},
  };
  for (const pageCase& c : cases) {
    SCOPED_TRACE(c.asked);
    const sourcePageView v = sourcePage(index, 1001, c.asked);
    EXPECT_EQ(v.total, 2500);
    EXPECT_EQ(v.page, c.shown);
    ASSERT_EQ(v.sources.size(), 3u) << "a source with nothing on the page is still listed";
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(v.sources[i].places().size(), c.perSource[i]) << i;
    const itemSource* first = nullptr;
    for (const itemSource& s : v.sources) {
      if (!first && !s.places().empty()) first = &s;
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->places().front().position[0], c.firstX);
  }
  // The page holds its own copies of the sources, so cutting their lists to one page must not
  // reach the shared index.
  EXPECT_EQ(familySources(index, 1001)[0]->places().size(), 1000u) << "the index keeps its lists whole";

  // An unknown family gives page 1 of nothing, whatever page was asked for.
  const sourcePageView empty = sourcePage(index, 4242, 7);
  EXPECT_EQ(empty.total, 0);
  EXPECT_EQ(empty.page, 1);
  EXPECT_TRUE(empty.sources.empty());
}

// Pool sources stand for every spawn of their groups, through every entrance;
// a group outside the source's levels stands for none.
TEST(CatalogSourcePage, PoolGroupsGiveVirtualLocations) {
  catalogFixture f;
  f.addPlayfield(10, "Meadow", true);
  f.addPlayfield(40, "Market Hall", false);
  f.addDoor(10, 1, {6, 0, 6}, 40);
  f.addDoor(10, 2, {7, 0, 7}, 40);
  f.addItem(1001, "Trinket", 1);
  f.addItem(1002, "Relic", 1);
  // The trinket is a candidate at levels 5 and 6 and the relic at 30 only, so one roll of the pool
  // leads to different groups for each.
  f.addPool("bits", {1001, 1002}, {{5, {1001}}, {6, {1001}}, {30, {1002}}});
  f.addGroup("40/a", "Rat", {5, 6}, catalogFixture::positionsFrom(0, 3));  // indoors: 2 entrances × 3 spawns
  f.addGroup("10/b", "Bat", {4, 5}, catalogFixture::positionsFrom(100, 2));
  f.addGroup("10/c", "Elder", {30, 30}, catalogFixture::positionsFrom(200, 1000));
  f.addTable("a", "Rat remains", {"40/a", "10/b", "10/c"}, {{"bits", 40}});
  const itemCatalogIndex index = f.build();

  const sourcePageView v = sourcePage(index, 1001, 1);
  ASSERT_EQ(v.sources.size(), 1u);
  EXPECT_EQ(v.total, 8) << "the elders' levels lie outside the trinket's 5-6";
  // Indoor spawns are shown at the outdoor doors. The outer order is by spawn and the inner one by
  // entrance, so the two doors alternate three times. The bats range over levels 4 to 5, but only
  // level 5 overlaps the trinket's 5 to 6, hence "levels 5-5". The total is 3 × 2 + 2 = 8.
  const sourceLocationList expected{
      {"Rat (levels 5-6) - Market Hall entrance", 10, {6, 0, 6}},
      {"Rat (levels 5-6) - Market Hall entrance", 10, {7, 0, 7}},
      {"Rat (levels 5-6) - Market Hall entrance", 10, {6, 0, 6}},
      {"Rat (levels 5-6) - Market Hall entrance", 10, {7, 0, 7}},
      {"Rat (levels 5-6) - Market Hall entrance", 10, {6, 0, 6}},
      {"Rat (levels 5-6) - Market Hall entrance", 10, {7, 0, 7}},
      {"Bat (levels 5-5)", 10, {100, 0, 0}},
      {"Bat (levels 5-5)", 10, {101, 0, 0}},
  };
  EXPECT_EQ(v.sources[0].places(), expected);
  EXPECT_TRUE(familySources(index, 1001)[0]->places().empty()) << "nothing is stored in the index";

  const sourcePageView relic = sourcePage(index, 1002, 2);
  EXPECT_EQ(relic.total, 1000);
  // Exactly 1,000 locations fill one page and do not open an empty second one, so asking for page
  // 2 gives page 1.
  EXPECT_EQ(relic.page, 1);
  EXPECT_EQ(shownLocations(relic), 1000u);
  EXPECT_EQ(relic.sources[0].places()[999].name, "Elder (levels 30-30)");
}

}  // namespace qv
