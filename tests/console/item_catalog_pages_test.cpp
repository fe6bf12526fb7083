// The item catalog pages over a small content of their own: the catalog's
// filters, a template's sources with its map and pages of locations, and a
// shop's access, policy and stock.
#include "console/item_catalog_pages.hpp"

#include "console/item_catalog_access.hpp"

#include "console_fixture.hpp"
#include "item_catalog/catalog_fixture.hpp"

#include <algorithm>
#include <thread>

namespace qv {
namespace {

// Asks the console for its catalog, template and shop pages and compares the markup with a small
// content built for the purpose. catalogPagesContent makes the items, shops, loot and a mission;
// the fixture hands them to the server before it starts and signs in, and page fetches a target
// with that session. Expected texts and counts follow from the content's numbers, so a change to
// an item, position or drop there reaches many tests. The last tests look at the index behind the
// pages directly: that concurrent first callers share one build, and what its columns, search and
// order give.
constexpr std::uint32_t pagesMeadow = 10;

// Meadow (mapped, outdoor) holds a corner shop's machine and a rat at the same
// x and z; the blade family drops from the rat and is sold there; a mission
// rewards it at "mission level"; 2,500 beetles drop a charm.
catalogFixture catalogPagesContent() {
  catalogFixture f;
  f.addPlayfield(pagesMeadow, "Meadow", true);
  // This entry is what puts Meadow on the map. Sealed Room gets none, so the ghost's place is
  // listed by name but without a map.
  f.content.MapCoordinates.Playfields[pagesMeadow] = {0, 0};
  f.addPlayfield(40, "Sealed Room", false);
  // The category filter goes by stat 76. An item without the stat counts as category 0, like item
  // 12345, which has it set to 0.
  f.addItem(1001, "Blade", 5, {{76, 1}});
  f.addItem(1002, "Blade", 50, {{76, 1}});
  // Sources are gathered for the whole family: the rat's table names only 1001 and the mission
  // only 1002, yet the page of 1002 shows both.
  f.addFamily(1001, 1002);
  Item& shop = f.addItem(1100, "Corner Shop", 1, {{30, 8}}, 51035);
  ItemSection& section = shop.Sections.emplace_back();
  ItemAction use;
  use.Type = 3;
  // The two conditions come first and the third entry joins them, which the pages show as "( =
  // Clan OR  = 6)".
  use.Requirements = {{33, 1, 0}, {60, 6, 0}, {0, 0, 3}};
  section.Actions = std::vector<ItemAction>{use};
  f.addItem(1101, "Hidden Stock", 1, {}, 51035);
  f.addItem(1234, "Plain", 2);
  // The id contains 1234 but the name does not. The filter 1234 must miss this item, because ids
  // match whole while names match in part, as with the crate below.
  f.addItem(12345, "Other", 3, {{76, 0}});
  f.addItem(2000, "Crate 1234 box", 4, {{76, 2}});
  // Without a quality the item is left out of the catalog list, and its template page answers 404.
  f.addItem(1500, "Shadow", std::nullopt);
  f.addItem(1600, "Charm", 1, {{76, 2}});
  f.addItem(1700, "Whisper <&>", 1, {{76, 2}});
  f.addMachine(5, 1100, pagesMeadow, {30, 1, 40});
  f.content.ShopStock[1100] = {{1001, 5}, {1002, 50}};
  f.content.ShopStock[1101] = {{1234, 2}};  // stock without a machine or a vendor
  // The rat shares x 30 and z 40 with the machine but stands at height 9 instead of 1, so a merged
  // map point shows whose height it took.
  NPCGroup& rat = f.addGroup("10/a", "Rat <&> King", {3, 4}, {{30, 9, 40}});
  rat.MonsterData = 77;
  f.addTable("rat", "Rat remains", {"10/a"}, {}, {catalogDrop(1001, {5, 6}, 25, "seen")});
  f.addGroup("10/b", "Beetle", {1, 1}, catalogFixture::positionsFrom(0, 2500));
  f.addTable("beetle", "Beetle shells", {"10/b"}, {}, {catalogDrop(1600, {1, 1}, 3, "")});
  f.content.LootTables["beetle"].Drops[0].Inference = "guessed";
  f.addGroup("40/a", "Ghost", {1, 1}, {{1, 1, 1}});
  f.addTable("ghost", "Ghost dust", {"40/a"}, {}, {catalogDrop(1700, {1, 1}, 7, "seen")});
  MissionTemplate& m = f.addMission(9, "Find the blade", pagesMeadow, {60, 1, 60});
  m.RewardItems = {1002};
  return f;
}

struct ItemCatalogPages : consoleTest {
  catalogFixture content = catalogPagesContent();
  std::string session;

  void SetUp() override {
    consoleTest::SetUp();
    // The server keeps a pointer to the fixture's own content, so the content must live as long as
    // the server uses it. Content and links are set before start.
    srv->content = &content.content;
    auto links = std::make_shared<zoneLinkTable>();
    (*links)[std::string(targetLinkSet)] = content.links;
    srv->zoneLinks = links;
    start();
    session = setUp();
  }
  std::string page(const std::string& target, int status = 200) {
    const httpResponse res = get(target, session);
    EXPECT_EQ(res.status, status) << target << "\n" << res.body;
    expectConsoleHeaders(res, target);
    return res.body;
  }
  // Counts without overlap, since each search resumes behind the last hit. The part must not be
  // empty, or the search would never advance.
  static std::size_t countOf(const std::string& text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  // The template ids of the rows a catalog page lists, in order.
  static std::vector<std::string> listedTemplates(const std::string& body) {
    std::vector<std::string> out;
    // Each listed row has one Create button that carries its template id, so reading the buttons
    // in order gives the row order. The mark depends on the exact attribute order and the single
    // quotes.
    const std::string mark = "<button name='template' value='";
    for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
      const auto start = at + mark.size();
      out.push_back(body.substr(start, body.find('\'', start) - start));
    }
    return out;
  }
};

TEST_F(ItemCatalogPages, CatalogFiltersRows) {
  struct filterCase {
    std::string query;
    std::vector<std::string> templates;
  };
  // The filter text is trimmed and ignores case, so "+BLADE+" finds both blades. A category is
  // compared as text, so 02 matches nothing, while an unknown source name filters nothing out.
  // Hidden Stock counts as not sold, because no machine or vendor offers its stock. The q
  // parameter searches the shown column texts, such as "shops: 1" or "25%". Template ids sort as
  // numbers: descending, 12345 comes before 2000.
  const filterCase cases[] = {
      {"", {"1001", "1002", "1600", "1100", "2000", "1101", "12345", "1234", "1700"}},
      {"catalog=1234", {"2000", "1234"}},
      {"catalog=+BLADE+", {"1001", "1002"}},
      {"catalog=%3C%26%3E", {"1700"}},
      {"source=loot", {"1001", "1002", "1600", "1700"}},
      {"source=shops", {"1001", "1002"}},
      {"source=no-shops", {"1600", "1100", "2000", "1101", "12345", "1234", "1700"}},
      {"source=unknown", {"1100", "2000", "1101", "12345", "1234"}},
      {"source=anything", {"1001", "1002", "1600", "1100", "2000", "1101", "12345", "1234", "1700"}},
      {"category=0", {"1100", "1101", "12345", "1234"}},
      {"category=2", {"1600", "2000", "1700"}},
      {"category=02", {}},
      {"q=inferred", {"1600"}},
      {"q=shops%3A+1", {"1001", "1002"}},
      {"source=loot&category=1&catalog=blade&q=25%25", {"1001", "1002"}},
      {"sort=Template&dir=desc", {"12345", "2000", "1700", "1600", "1234", "1101", "1100", "1002", "1001"}},
  };
  for (const filterCase& c : cases) {
    const std::string body = page("/admin/items/catalog?" + c.query);
    EXPECT_EQ(listedTemplates(body), c.templates) << c.query;
    // An empty list alone proves little, since a page without any buttons gives one too, so the
    // message is checked as well.
    if (c.templates.empty()) {
      EXPECT_TRUE(contains(body, "No matches.")) << c.query;
    }
  }
}

TEST_F(ItemCatalogPages, CatalogRowsAndForm) {
  const std::string body = page("/admin/items/catalog?catalog=+BLADE+&source=shops&category=1&sort=QL");
  EXPECT_TRUE(contains(body, "<input name='catalog' value=' BLADE '>")) << "the box shows the filter as typed";
  EXPECT_TRUE(contains(body, "<option value='shops' selected>Buyable in shops</option>"));
  EXPECT_TRUE(contains(body, "<option value=''>All</option><option value='shops' selected>"));
  EXPECT_TRUE(contains(body, "<option value='1' selected>"));
  EXPECT_TRUE(contains(body, "<option value='0'>"));
  EXPECT_TRUE(contains(body, "<input type='hidden' name='sort' value='QL'>"));
  EXPECT_TRUE(contains(body, "<form method='post' action='admin/items'>"));
  // The drop is recorded for 1001 only; its count and its 25% reach the row of 1002 through the
  // family.
  EXPECT_TRUE(
      contains(body,
               "<td><a href='admin/items/catalog/1002'>Blade</a></td><td>1002</td><td>50</td><td>Shops: 1; Loot: "
               "1; Mission reward</td><td>25%</td><td>Evidence recorded</td><td><button name='template' "
               "value='1002'>Create</button></td></tr>"))
      << body;
  const std::string escaped = page("/admin/items/catalog?catalog=whisper");
  EXPECT_TRUE(contains(escaped, ">Whisper &lt;&amp;&gt;</a>"));
  EXPECT_FALSE(contains(escaped, "Whisper <&>"));
}

TEST_F(ItemCatalogPages, TemplatePathsThatNameNoQualityItemAre404) {
  // 4294967296 is one more than 32 bits can hold, 1500 exists but has no quality, and 999 does not
  // exist. Signs and trailing letters are refused, not skipped.
  for (const std::string t : {"abc", "-1", "4294967296", "1500", "999", "1001x", "+1001"}) {
    const httpResponse res = get("/admin/items/catalog/" + t, session);
    EXPECT_EQ(res.status, 404) << t;
    EXPECT_EQ(res.body, "404 page not found\n") << t;
  }
}

TEST_F(ItemCatalogPages, TemplatePageListsTheFamilySources) {
  const std::string body = page("/admin/items/catalog/1002");
  EXPECT_TRUE(contains(body, "<title>Blade"));
  EXPECT_TRUE(
      contains(body, "<th scope='row'>Mapped sources (QL family)</th><td>Shops: 1; Loot: 1; Mission reward</td>"));
  EXPECT_FALSE(contains(body, "The map and location links show one page at a time."));
  // The rat and the machine stand at one x and z: one point, both kinds.
  EXPECT_TRUE(contains(body, "<p>2 unique mapped locations."));
  EXPECT_TRUE(contains(body,
                       "{\"name\":\"Rat \\u003c\\u0026\\u003e King\",\"playfield\":10,\"position\":[30,9,40],"
                       "\"loot\":true,\"vending\":true}"))
      << body;
  EXPECT_FALSE(contains(body, "Rat <&> King"));
  EXPECT_TRUE(contains(body, "<tr><td>Mission reward</td><td></td><td>Find the blade</td><td>Mission level</td>"));
  EXPECT_TRUE(contains(body,
                       "<tr><th scope='row'>Chance per roll</th><td>25%</td></tr><tr><th scope='row'>NPC "
                       "levels</th><td>3-4</td></tr>"));
  EXPECT_TRUE(contains(body, "<a href='admin/shops/1100'>Corner Shop</a>"));
  EXPECT_TRUE(contains(body, "<tr><th scope='row'>Access</th><td>( = Clan OR  = 6)</td></tr>"));
  EXPECT_TRUE(contains(body,
                       "<li><a href='admin/map?playfield=10&amp;x=30&amp;z=40'>Corner Shop (machine 5) - Meadow "
                       "(10), X 30.0 Z 40.0</a></li>"));
  EXPECT_TRUE(contains(body, "<h2>Catalog properties</h2>"));
}

TEST_F(ItemCatalogPages, TemplatePageOfUnmappedSourcesHasNoOverview) {
  const std::string body = page("/admin/items/catalog/1700");
  EXPECT_FALSE(contains(body, "data-item-sources"));
  EXPECT_FALSE(contains(body, "Source locations on Tessaly"));
  EXPECT_TRUE(contains(body, "Ghost - Sealed Room (40)"));
}

TEST_F(ItemCatalogPages, TemplatePagesOfAThousandLocations) {
  const std::string first = page("/admin/items/catalog/1600");
  // The 2,500 beetle positions are split by 1,000, which gives pages of 1,000, 1,000 and 500.
  EXPECT_EQ(countOf(first, "Page 1 of 3."), 2u) << "pagination above and below the sources";
  EXPECT_TRUE(contains(first, "<h2>Source locations</h2><p>The map and location links show one page at a time.</p>"));
  EXPECT_EQ(countOf(first, "<li><a href='admin/map?"), 1000u);
  EXPECT_TRUE(contains(first, "<p>1000 unique mapped locations."));
  EXPECT_TRUE(contains(first, "<tr><th scope='row'>Inferred</th><td>guessed</td></tr>"));

  // A page number past the end falls back to the last page. Positions run from x 0, so the last
  // beetle stands at x 2499.
  const std::string last = page("/admin/items/catalog/1600?page=99");
  EXPECT_EQ(countOf(last, "Page 3 of 3."), 2u);
  EXPECT_EQ(countOf(last, "<li><a href='admin/map?"), 500u);
  EXPECT_TRUE(contains(last, "<p>500 unique mapped locations."));
  EXPECT_TRUE(contains(last, "x=2499&amp;z=0'>Beetle - Meadow (10), X 2499.0 Z 0.0</a>"));
  // A page that is no number gives exactly the first page.
  EXPECT_EQ(page("/admin/items/catalog/1600?page=x"), first);
}

TEST_F(ItemCatalogPages, ShopPage) {
  const std::string body = page("/admin/shops/1100");
  EXPECT_TRUE(contains(body,
                       "<tr><th scope='row'>Shop template</th><td>1100</td></tr><tr><th scope='row'>Access</th>"
                       "<td>( = Clan OR  = 6)</td></tr><tr><th scope='row'>Stock pool</th><td>Possible stock</td>"
                       "</tr>"));
  EXPECT_TRUE(contains(body, "<tr><th scope='row'>Open-trade stock and prices</th><td>Fixed</td></tr></table>"));
  EXPECT_TRUE(contains(body,
                       "<section><h2>Acquisition locations</h2><ul><li><a href='admin/map?playfield=10&amp;x=30&amp;"
                       "z=40' data-map-source='0'>Shop: Corner Shop (machine 5) - Meadow (10), X 30.0 Z 40.0</a>"));
  EXPECT_TRUE(contains(body,
                       "<td><a href='admin/items/catalog/1001'>Blade</a></td><td>1001</td><td>5</td><td>5-5</td>"
                       "<td>Always stocked</td></tr>"));
  EXPECT_TRUE(contains(body,
                       "<td><a href='admin/items/catalog/1002'>Blade</a></td><td>1002</td><td>50</td><td>45-50</td>"
                       "<td>Rotating</td></tr>"));
  EXPECT_TRUE(contains(body, "<input name='q'")) << "the stock table's filter";

  const std::string hidden = page("/admin/shops/1101");
  EXPECT_FALSE(contains(hidden, "Acquisition locations")) << "stock without a machine or a vendor has no map";
  EXPECT_TRUE(contains(hidden, "<td>No faction or profession restriction</td>"));
  // 1001 is a valid item but no shop, so the shop page refuses it just like the malformed ids.
  for (const std::string t : {"1001", "abc", "4294967296", "-1100"}) {
    EXPECT_EQ(get("/admin/shops/" + t, session).status, 404) << t;
  }
}

// Nothing is built at start; the first callers, at once, share one build.
TEST_F(ItemCatalogPages, TheIndexIsBuiltOnceOnFirstUse) {
  EXPECT_EQ(srv->catalog, nullptr) << "starting the console builds nothing";
  std::vector<const itemCatalogIndex*> seen(8);
  {
    // The inner block ends the threads: a jthread joins when it is destroyed, so all have written
    // before seen is read. Each writes its own element, and i is captured by copy because the loop
    // goes on changing it.
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < seen.size(); ++i) callers.emplace_back([&, i] { seen[i] = &itemCatalog(*srv); });
  }
  ASSERT_NE(srv->catalog, nullptr);
  for (const itemCatalogIndex* index : seen) EXPECT_EQ(index, srv->catalog.get());
  EXPECT_EQ(seen[0]->content, &content.content);
  (void)page("/admin/items/catalog");
  EXPECT_EQ(&itemCatalog(*srv), seen[0]) << "a page reads the same index";
}

TEST(ItemCatalogRows, ColumnTexts) {
  catalogFixture f = catalogPagesContent();
  f.addItem(3000, "  ", 7);
  const itemCatalogIndex index = f.build();
  const Item& blank = *f.content.item(3000);
  const std::string expected[] = {"", "(empty)", "3000", "7", "No known acquisition source", "No configured drop",
                                  "", ""};
  // A blank name is shown as "(empty)", and an item without sources or drops gets a sentence in
  // those columns. Columns run from 0 to 7, and asking for 8 gives an empty text.
  for (std::size_t c = 0; c < 8; ++c) EXPECT_EQ(columnValue(index, blank, c), expected[c]) << c;
  EXPECT_EQ(columnValue(index, blank, 8), "");
  EXPECT_EQ(matchingItems(index, "(empty)", "", "", "").size(), 1u) << "a blank name is searched as shown";
  // With every filter empty, nothing is left out.
  EXPECT_EQ(matchingItems(index, "", "", "", "").size(), index.items.size());
  EXPECT_EQ(index.items.front()->ID, 3000u) << "the stored name counts for the order";
}

}  // namespace
}  // namespace qv
