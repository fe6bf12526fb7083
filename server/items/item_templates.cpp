/*
 * Works out an item's numbers from the low and high records of its family. templateIDs picks the
 * pair of records, and templateStat passes that pair to interpolateItemStat, which blends the two
 * values or takes the nearer one according to the stat. templateDefinition uses the same pair when
 * a caller needs one whole record. The arithmetic goes through small helpers that wrap at 32 bits
 * instead of overflowing.
 */
#include "items/item_templates.hpp"
#include "stats/stat_ids.hpp"

#include "gamedata/load.hpp"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// The stats that follow the linear rule between a family's two records.
constexpr std::array<std::uint32_t, 26> linearStats{1,   2,   26,  27,  36,  45,  73,  74,  75,  101, 134, 210, 211,
                                                    212, 236, 250, 284, 285, 286, 287, 289, 294, 297, 299, 341, 422};

// The binary search needs linearStats in ascending order, so a new stat must be inserted at its
// sorted place.
bool isLinearStat(std::uint32_t stat) { return std::ranges::binary_search(linearStats, stat); }

// Adding as unsigned makes an overflow wrap, where signed addition would be undefined.
std::int32_t wrapAdd(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t diff32(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }
std::int32_t truncTo32(double v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(std::trunc(v))));
}

}  // namespace

std::int32_t recordStat(const Item* record, std::uint32_t stat) {
  if (!record) return 0;
  for (const ItemStat& s : record->Stats.Pairs)
    if (s.ID == stat) return static_cast<std::int32_t>(s.Value);
  return 0;
}

bool recordHasStat(const Item* record, std::uint32_t stat) {
  return record && std::ranges::any_of(record->Stats.Pairs, [stat](const ItemStat& s) { return s.ID == stat; });
}

std::uint32_t recordQuality(const Item* record) { return record && record->Quality ? *record->Quality : 0; }

std::int32_t interpolateLinear(std::int32_t a, std::int32_t c, std::uint32_t lowQL, std::uint32_t highQL,
                               std::uint32_t q) {
  // Equal qualities must leave here, because the quality difference is the divisor below.
  if (a == c || lowQL == highQL || q == lowQL) return a;
  if (q == highQL) return c;
  const double qd = diff32(q, lowQL), qe = diff32(q, highQL), de = diff32(lowQL, highQL), ed = diff32(highQL, lowQL);
  // Each branch measures from the smaller value. From 10 at quality 1 to 20 at quality 100,
  // quality 50 gives 0.5 + 10 * 49 / 99 = 5.4, cut to 5, so 15.
  if (a < c) return wrapAdd(a, truncTo32(0.5 + static_cast<double>(diff32(c, a)) * qd / ed));
  return wrapAdd(c, truncTo32(static_cast<double>(diff32(a, c)) * qe / de + 0.5));
}

std::array<std::uint32_t, 2> templateIDs(const gameContent& content, const ownedItem& item) {
  const std::array<std::uint32_t, 2> own{item.Template, item.Template};
  auto family = content.ItemFamilies.find(item.Template);
  if (family == content.ItemFamilies.end() || item.Quality == 0) return own;
  const Item* record = content.item(item.Template);
  if (!record || record->Kind() != item.Type || !record->Quality) return own;
  const auto [low, high] = family->second;
  const std::uint32_t lowQL = recordQuality(content.item(low)), highQL = recordQuality(content.item(high));
  // An item at its template's own quality passes without the range test; any other quality must
  // lie within the family.
  if (item.Quality != *record->Quality && (item.Quality < lowQL || item.Quality > highQL)) return own;
  if (item.Quality == lowQL) return {low, low};
  if (item.Quality == highQL) return {high, high};
  return {low, high};
}

const Item* templateDefinition(const gameContent& content, const ownedItem& item) {
  const auto [low, high] = templateIDs(content, item);
  const Item* l = content.item(low);
  if (low == high) return l;
  const Item* h = content.item(high);
  const std::uint32_t q = item.Quality;
  // Signed differences: an item outside the range is never interpolated, so
  // both are at least 0 here.
  return diff32(q, recordQuality(l)) >= diff32(recordQuality(h), q) ? h : l;
}

std::int32_t interpolateItemStat(const Item* low, const Item* high, std::uint32_t quality, std::uint32_t stat) {
  if (stat == levelStat) return static_cast<std::int32_t>(quality);
  if (low == high) return recordStat(low, stat);
  const std::uint32_t d = recordQuality(low), e = recordQuality(high);
  // The strict comparison sends a tie to the high record, in step with templateDefinition: between
  // qualities 10 and 20, quality 15 reads the high one.
  if (!isLinearStat(stat)) return quality - d < e - quality ? recordStat(low, stat) : recordStat(high, stat);
  const std::int32_t a = recordStat(low, stat), c = recordStat(high, stat);
  const std::int32_t r = interpolateLinear(a, c, d, e, quality);
  if (stat != priceStat) return r;
  // The price bends towards the cheaper end, so a mid-range item costs less
  // than the straight line between the two prices.
  const std::uint32_t m = std::min(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(c));
  const std::uint32_t M = std::max(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(c));
  const auto ru = static_cast<std::uint32_t>(r);
  // Both ends keep their exact price, and equal prices would make the divisor below zero.
  if (m == M || ru == m || ru == M) return r;
  const double over = static_cast<double>(r) - static_cast<double>(m);
  // With prices 100 and 500 and a straight-line value of 300, this gives 200 * 200 / 400 + 100 =
  // 200.
  return truncTo32(over * over / (static_cast<double>(M) - static_cast<double>(m)) + static_cast<double>(m));
}

std::int32_t templateStat(const gameContent& content, const ownedItem& item, std::uint32_t stat) {
  const auto [low, high] = templateIDs(content, item);
  return interpolateItemStat(content.item(low), content.item(high), item.Quality, stat);
}

}  // namespace qv
