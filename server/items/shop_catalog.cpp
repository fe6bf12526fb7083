/*
 * Draws the stock of a shop and works out buying and selling prices. The stock comes from a
 * generator seeded with the shop id and the current half-hour period, so the same inputs give the
 * same list without anything being saved. Prices start from the item's interpolated price stat,
 * are scaled by a percentage modifier and then shifted by a skill percentage. Fractions are cut
 * off at each stage, so the order of the steps affects the result.
 */
#include "items/shop_catalog.hpp"
#include "stats/stat_ids.hpp"

#include "gamedata/load.hpp"
#include "items/item_templates.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace qv {

namespace {

__extension__ typedef unsigned __int128 shopWide;

constexpr std::uint64_t pcgMultiplierHigh = 0x2360ED051FC65DA4, pcgMultiplierLow = 0x4385DF649FCCF645;
constexpr std::uint64_t pcgIncrementHigh = 0x5851F42D4C957F2D, pcgIncrementLow = 0x14057B7EF767814F;
constexpr std::uint64_t pcgCheapMultiplier = 0xDA942042E4DD58B5;
constexpr std::int64_t stockPeriodSeconds = 1800;
constexpr std::int32_t unpricedMark = 1234567890;
// The single-precision 0.025 and 0.01 the prices are worked out with.
constexpr double skillPercentFactor = static_cast<double>(0.025f);
// Single-precision 0.01 lies slightly below the true value, which shows after truncation: 15000
// times it gives 149, not 150.
constexpr double hundredth = static_cast<double>(0.01f);

std::int64_t skillPercent(std::int32_t skill) {
  return static_cast<std::int64_t>(std::trunc(static_cast<double>(skill) * skillPercentFactor));
}
std::int64_t truncated(double v) { return static_cast<std::int64_t>(std::trunc(v)); }

shopWide shopJoin(std::uint64_t high, std::uint64_t low) { return (shopWide{high} << 64) | low; }

}  // namespace

// The 128-bit state is advanced first, wrapping on overflow, and the output is mixed from the new
// halves. Setting the lowest bit of the multiplier keeps it odd, so that multiplication loses no
// information.
std::uint64_t pcgDXSM::next() {
  const shopWide state =
      shopJoin(hi_, lo_) * shopJoin(pcgMultiplierHigh, pcgMultiplierLow) + shopJoin(pcgIncrementHigh, pcgIncrementLow);
  hi_ = static_cast<std::uint64_t>(state >> 64);
  lo_ = static_cast<std::uint64_t>(state);
  std::uint64_t h = hi_;
  h ^= h >> 32;
  h *= pcgCheapMultiplier;
  h ^= h >> 48;
  h *= lo_ | 1;
  return h;
}

// Returns an even draw from 0 to n - 1, where n must be at least 1. A power of two just masks the
// low bits; otherwise the high half of a 128-bit product is the result.
std::uint64_t pcgDXSM::below(std::uint64_t n) {
  if ((n & (n - 1)) == 0) return next() & (n - 1);
  shopWide product = shopWide{next()} * n;
  if (static_cast<std::uint64_t>(product) < n) {
    // The threshold is 2^64 modulo n, for example 1 for n = 3. Redrawing below it removes the
    // bias, and as it is smaller than n, the test above skips the division when no redraw can be
    // needed.
    const std::uint64_t threshold = (0 - n) % n;
    while (static_cast<std::uint64_t>(product) < threshold) product = shopWide{next()} * n;
  }
  return static_cast<std::uint64_t>(product >> 64);
}

std::pair<std::uint32_t, std::uint32_t> shopQualityRange(const gameContent& content, std::uint32_t templateID,
                                                         std::uint32_t quality) {
  auto family = content.ItemFamilies.find(templateID);
  const std::int32_t itemClass = recordStat(content.item(templateID), itemClassStat);
  if (family == content.ItemFamilies.end() || quality <= 10 || (itemClass != 1 && itemClass != 2))
    return {quality, quality};
  // The spread is a tenth each way, cut to the family's ends: quality 200 in a family ending at
  // 200 gives 180 to 200.
  const std::uint32_t d = std::max<std::uint32_t>(quality / 10, 1);
  const std::uint32_t lowEnd = recordQuality(content.item(family->second[0]));
  const std::uint32_t highEnd = recordQuality(content.item(family->second[1]));
  return {std::max(lowEnd, quality - d), std::min(highEnd, quality + d)};
}

std::int64_t shopBuyPrice(const gameContent& content, const ownedItem& item, std::uint32_t modifier,
                          std::int32_t skill) {
  const double price = templateStat(content, item, priceStat);
  const std::int64_t base = truncated(0.01 * (static_cast<double>(modifier) * price));
  const std::int64_t discount = std::min<std::int64_t>(skillPercent(skill), 90);
  // Price 1000, modifier 150 and skill 400 give a base of 1500 and a discount of 10 percent, cut
  // to 149, so 1351.
  return base - truncated(hundredth * static_cast<double>(base * discount));
}

std::int64_t shopSalePrice(const gameContent& content, const ownedItem& item, std::uint32_t modifier,
                           std::int32_t skill) {
  float unit = static_cast<float>(templateStat(content, item, priceStat));
  if (item.Type != weaponIdentity) {
    // For items other than weapons the price covers a full stack: at price 1000 and energy 100, a
    // count of 50 is worth 500 before the modifier.
    const std::int32_t energy = recordStat(templateDefinition(content, item), maxEnergyStat);
    if (energy > 0) unit /= static_cast<float>(energy);
  }
  const double value = 0.01 * ((static_cast<double>(unit) * item.Count) * modifier);
  const std::int64_t base = value < 0 ? 0 : truncated(value);
  const std::int64_t bonus =
      truncated(static_cast<double>(base) * (static_cast<double>(skillPercent(skill)) * hundredth));
  return std::max<std::int64_t>(base + bonus, 0);
}

// Unlike shopSalePrice, this ignores the count and does not divide by the energy stat.
std::int64_t shopPendingSalePrice(const gameContent& content, const ownedItem& item, std::uint32_t modifier,
                                  std::int32_t skill) {
  std::int32_t price = templateStat(content, item, priceStat);
  if (price == unpricedMark) price = 0;
  const std::int64_t base = truncated(0.01 * (static_cast<double>(price) * modifier));
  return base + truncated(hundredth * static_cast<double>(skillPercent(skill) * base));
}

std::vector<ShopItem> shopCatalog(const gameContent& content, std::uint32_t id, std::uint32_t shopTemplate,
                                  std::int64_t unixSeconds) {
  auto list = content.ShopStock.find(shopTemplate);
  if (list == content.ShopStock.end() || list->second.empty()) return {};
  // Draws are consumed in list order, so adding, removing or moving an entry with a quality range
  // can change the results of those after it.
  pcgDXSM random(id, static_cast<std::uint64_t>(unixSeconds / stockPeriodSeconds));
  std::vector<ShopItem> stock;
  std::set<std::pair<std::uint32_t, std::uint32_t>> taken;
  for (const ShopItem& entry : list->second) {
    ShopItem drawn = entry;
    const auto [low, high] = shopQualityRange(content, entry.Template, entry.Quality);
    if (low != high) {
      // An entry with a quality range is left out one time in four; one with a fixed quality uses
      // no draw.
      if (random.below(4) == 0) continue;
      drawn.Quality = low + static_cast<std::uint32_t>(random.below(std::uint64_t{high} - low + 1));
    }
    if (!taken.insert({drawn.Template, drawn.Quality}).second) continue;
    stock.push_back(drawn);
  }
  // When every entry was skipped, the first listed one is offered at its listed quality, so a shop
  // with a stock list is not empty.
  if (stock.empty()) stock.push_back(list->second.front());
  return stock;
}

}  // namespace qv
