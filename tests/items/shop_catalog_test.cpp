// The shop stock and prices on a small content built in code: the exact
// generator's outputs, the quality ranges, the stock draw's rules and the
// three prices at their worked values; and the prices of the shipped stock.
#include "items/shop_catalog.hpp"

#include "assets/embedded_fs.hpp"
#include "gamedata/load.hpp"
#include "items/item_templates.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace qv {
namespace {

constexpr std::uint32_t familyLow = 700, familyHigh = 701, unclassed = 702, shopTemplate = 710, priced = 720,
                        ammoPack = 721, blade = 722, cheap = 723;

// Stores a record with stats but no sections, since prices and quality ranges here need stats
// alone. The index keeps the record's address, so ItemRecords must not move its elements as it
// grows.
Item& addRecord(gameContent& content, std::uint32_t id, std::uint32_t kind, std::uint32_t quality,
                std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> stats) {
  Item& it = content.ItemRecords.emplace_back();
  it.RecordType = itemRecordType;
  it.ID = id;
  it.HeaderWords = {kind, 0, 0, 0};
  it.Quality = quality;
  for (auto [stat, value] : stats) it.Stats.Pairs.push_back(ItemStat{stat, value});
  content.ItemsByID[id] = &it;
  return it;
}

struct shopContent {
  gameContent content;
  shopContent() {
    addRecord(content, familyLow, 51022, 1, {{76, 2}});
    addRecord(content, familyHigh, 51022, 200, {{76, 2}});
    content.ItemFamilies[familyLow] = {familyLow, familyHigh};
    content.ItemFamilies[familyHigh] = {familyLow, familyHigh};
    addRecord(content, unclassed, 51022, 1, {{76, 3}});
    // This record points at a family but has the value 3 in stat 76 where the family has 2. Its
    // range must stay fixed, which shows that a family entry alone is not enough.
    content.ItemFamilies[unclassed] = {familyLow, familyHigh};
    addRecord(content, priced, 51022, 1, {{74, 1000}});
    addRecord(content, ammoPack, 51005, 1, {{74, 25}, {212, 100}});
    // The same price as the priced record plus an energy of 100, but as a weapon, to show that
    // only the ammunition's energy divides its price.
    addRecord(content, blade, 51018, 1, {{74, 1000}, {212, 100}});
    addRecord(content, cheap, 51022, 1, {{74, 100}});
  }
};

TEST(ShopGenerator, OutputsFollowTheFixedMultiplierIncrementAndOutputStep) {
  // Worked out apart from this code from the same definition.
  pcgDXSM zero(0, 0);
  EXPECT_EQ(zero.next(), 0x38ffff682123e08aULL);
  EXPECT_EQ(zero.next(), 0xacfc572dc29cb1fdULL);
  // The arguments are what a shop uses: the machine's id and the number of the half hour, here
  // 1,000,000,000 / 1800 = 555,555.
  pcgDXSM shop(3221225729, 1'000'000'000 / 1800);
  EXPECT_EQ(shop.next(), 0x3b86ee9384536726ULL);
  EXPECT_EQ(shop.next(), 0x0c08f447b230f796ULL);
  EXPECT_EQ(shop.next(), 0xedec3721807370e9ULL);
  pcgDXSM bounded(1, 2);
  std::vector<std::uint64_t> drawn;
  // Each result lies below its own limit, and the draws share one running sequence, so changing
  // the order or adding a draw changes those after it.
  for (std::uint64_t n : {4, 25, 7, 1000, 3}) drawn.push_back(bounded.below(n));
  EXPECT_EQ(drawn, (std::vector<std::uint64_t>{0, 15, 5, 796, 0}));
}

// The range reaches a tenth of the quality each way, cut to a whole number: 125 gives 12 and so
// 113 to 137, and 15 gives 1. Quality 10 does not move. At 198 the tenth is 19, and the upper end
// of 217 is cut to the family's 200.
TEST(ShopQualityRange, MovesOnlyClassifiedFamilyItemsAboveTen) {
  shopContent s;
  using range = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(shopQualityRange(s.content, familyLow, 125), (range{113, 137}));
  EXPECT_EQ(shopQualityRange(s.content, familyLow, 15), (range{14, 16}));
  EXPECT_EQ(shopQualityRange(s.content, familyLow, 10), (range{10, 10}));
  EXPECT_EQ(shopQualityRange(s.content, familyHigh, 198), (range{179, 200}));
  EXPECT_EQ(shopQualityRange(s.content, unclassed, 125), (range{125, 125}));
  EXPECT_EQ(shopQualityRange(s.content, priced, 125), (range{125, 125})) << "no family";
}

TEST(ShopCatalog, DrawsPerHalfHourSkipsRepeatsAndNeverComesBackEmpty) {
  shopContent s;
  addRecord(s.content, shopTemplate, 51035, 1, {{30, 8}});
  // The second priced entry repeats the first and is dropped. The last entry has the template of
  // the first but stays at quality 8, so a shared template alone does not make a repeat.
  s.content.ShopStock[shopTemplate] = {{familyLow, 125}, {priced, 1}, {priced, 1}, {familyLow, 8}};
  const std::int64_t t = 1'000'000'000;
  const auto stock = shopCatalog(s.content, 3221225729, shopTemplate, t);
  // The fixed entries never draw, so only the first entry's two draws
  // decide: kept with probability 3/4, then a quality in 113 to 137.
  pcgDXSM same(3221225729, t / 1800);
  std::vector<ShopItem> expected;
  // The test repeats the catalogue's draws, so their order matters: first one in four to leave the
  // entry out, then one of the 25 qualities from 113 to 137, and the second only if the entry is
  // kept.
  if (same.below(4) != 0) expected.push_back({familyLow, 113 + static_cast<std::uint32_t>(same.below(25))});
  expected.push_back({priced, 1});
  expected.push_back({familyLow, 8});
  ASSERT_EQ(stock.size(), expected.size());
  for (std::size_t i = 0; i < stock.size(); ++i) {
    EXPECT_EQ(stock[i].Template, expected[i].Template) << i;
    EXPECT_EQ(stock[i].Quality, expected[i].Quality) << i;
  }
  // The same half hour shows the same stock.
  const auto later = shopCatalog(s.content, 3221225729, shopTemplate, (t / 1800) * 1800 + 1799);
  ASSERT_EQ(later.size(), stock.size());
  for (std::size_t i = 0; i < stock.size(); ++i) EXPECT_EQ(later[i].Quality, stock[i].Quality);

  // A list whose every entry loses its draw still shows its first entry as stored.
  s.content.ShopStock[shopTemplate] = {{familyLow, 125}};
  // Going over 63 machines gives many different seeds, so both outcomes of the one-in-four draw
  // can turn up. The size must be 1 in either case.
  for (std::uint32_t machine = 1; machine < 64; ++machine) {
    const auto one = shopCatalog(s.content, machine, shopTemplate, t);
    ASSERT_EQ(one.size(), 1u);
    pcgDXSM draw(machine, t / 1800);
    if (draw.below(4) == 0) {
      EXPECT_EQ(one[0].Quality, 125u) << machine;
    }
  }
  // A template without a stock list gives an empty catalogue; the rule of showing at least one
  // entry needs a list to take it from.
  EXPECT_TRUE(shopCatalog(s.content, 1, 999, t).empty());
}

// Every 40 points of skill move the price by 1 percent. Buying 1000 at 105 is 1050, less 10
// percent 945, and the expected price is one more. Past 3600 points the discount stays at 90
// percent, so 5000 costs the same 106. Selling at 4 is 40, plus 10 percent 44, and the expected
// price is one less. A sale stops at 0, while a pending sale can go negative.
TEST(ShopPrices, WorkedValues) {
  shopContent s;
  const ownedItem plainItem{.Type = 51022, .Template = priced, .Quality = 1, .Count = 1};
  struct row {
    const char* what;
    // All three price functions share this signature, so one table covers them.
    std::int64_t (*price)(const gameContent&, const ownedItem&, std::uint32_t, std::int32_t);
    ownedItem item;
    std::uint32_t modifier;
    std::int32_t skill;
    std::int64_t expected;
  };
  // A full pack of 100 units is worth the stored 25, and 4 percent of that is 1.
  ownedItem hundred{.Type = 51005, .Template = ammoPack, .Quality = 1, .Count = 100};
  ownedItem blades{.Type = 51018, .Template = blade, .Quality = 1, .Count = 1};
  const std::vector<row> rows{
      {"buy, 1 % of 100 is lost", shopBuyPrice, {.Type = 51022, .Template = cheap, .Quality = 1}, 100, 40, 100},
      {"buy 1000 at 105, skill 400", shopBuyPrice, plainItem, 105, 400, 946},
      {"buy, the discount stops at 90", shopBuyPrice, plainItem, 105, 3600, 106},
      {"buy, skill 5000", shopBuyPrice, plainItem, 105, 5000, 106},
      {"sale 1000 at 4, skill 400", shopSalePrice, plainItem, 4, 400, 43},
      {"sale 1000 at 100, skill 40", shopSalePrice, plainItem, 100, 40, 1009},
      {"sale per unit of energy", shopSalePrice, hundred, 4, 0, 1},
      {"a weapon's energy does not divide", shopSalePrice, blades, 4, 400, 43},
      {"sale never below 0", shopSalePrice, plainItem, 4, -8000, 0},
      {"pending sale 1000 at 4, skill 400", shopPendingSalePrice, plainItem, 4, 400, 43},
      {"pending sale with a negative skill", shopPendingSalePrice, plainItem, 100, -8000, -999},
  };
  for (const row& r : rows) EXPECT_EQ(r.price(s.content, r.item, r.modifier, r.skill), r.expected) << r.what;
}

// Every entry of the shipped stock, at every quality it can be drawn at, costs
// credits at its shop, and the shop pays less for it than it charges (with no
// skill), so buying and selling back never makes credits.
TEST(ShopPrices, ShippedStockIsPricedAndSellsBackForLess) {
  auto content = std::make_unique<gameContent>();
  ASSERT_FALSE(loadGameContent(embeddedFiles().sub("gamedata"), *content));
  // With an empty stock the loops below would check nothing and still pass.
  ASSERT_FALSE(content->ShopStock.empty());
  for (const auto& [shop, entries] : content->ShopStock) {
    const Item* record = content->item(shop);
    ASSERT_NE(record, nullptr) << shop;
    // The modifiers are named from the shop's side: its buy modifier goes into the player's sale
    // price, and its sell modifier into the player's buy price.
    const auto buyModifier = static_cast<std::uint32_t>(recordStat(record, 426));
    const auto sellModifier = static_cast<std::uint32_t>(recordStat(record, 427));
    for (const ShopItem& entry : entries) {
      const Item* goods = content->item(entry.Template);
      ASSERT_NE(goods, nullptr) << entry.Template;
      const auto [low, high] = shopQualityRange(*content, entry.Template, entry.Quality);
      // Both ends are included; for an entry whose quality does not move, low equals high and the
      // loop runs once.
      for (std::uint32_t quality = low; quality <= high; ++quality) {
        ownedItem item{.Type = goods->HeaderWords[0], .Template = entry.Template, .Quality = quality, .Count = 1};
        // A stackable item of type 51005 is priced as a full pack, because its sale price depends
        // on the count. The lower bound of 1 keeps the count usable when the record gives no
        // energy.
        const bool stackable = (static_cast<std::uint32_t>(recordStat(goods, 30)) & 0x200) != 0;
        if (item.Type == 51005 && stackable)
          item.Count = static_cast<std::uint16_t>(std::max(1, recordStat(goods, 212)));
        const std::int64_t charged = shopBuyPrice(*content, item, sellModifier, 0);
        EXPECT_GT(charged, 0) << "shop " << shop << " sells " << entry.Template << " at quality " << quality;
        EXPECT_LT(shopSalePrice(*content, item, buyModifier, 0), charged)
            << "shop " << shop << " buys " << entry.Template << " back at quality " << quality;
      }
    }
  }
}
}  // namespace
}  // namespace qv
