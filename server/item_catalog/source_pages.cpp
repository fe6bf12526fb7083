/*
 * Cuts one page of locations out of a family's sources and words the short source and chance
 * texts. A page is a window that is moved over one long run of locations: for each source in turn
 * its stored locations, then, for a pool source, the spawns of its groups. Every run is counted
 * but only the part inside the window is built, so the order of the runs must stay the same from
 * page to page. The sources in the index are shared and stay unchanged; a page gets copies with
 * their own location lists.
 */
#include "item_catalog/source_pages.hpp"

#include "gamedata/load.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <type_traits>

namespace qv {

namespace {

// The part of a run of `count` locations that falls into the window; the
// window moves on past the run.
struct pageWindow {
  // Locations still to pass over before the page begins, and below it the places still free on the
  // page.
  std::int64_t skip = 0;
  std::int64_t take = 0;
  // Returns the offset of the kept part and its length. With skip 1000 and take 1000, a run of 700
  // gives {700, 0} and leaves skip 300; a following run of 900 gives {300, 600} and leaves 400 to
  // take.
  std::pair<std::int64_t, std::int64_t> cut(std::int64_t count) {
    const std::int64_t first = std::min(skip, count);
    skip -= first;
    const std::int64_t kept = std::min(take, count - first);
    take -= kept;
    return {first, kept};
  }
};

// Both ends belong to a range, so 10-20 and 20-30 overlap.
bool levelsOverlap(const std::array<std::uint16_t, 2>& a, const std::array<std::uint16_t, 2>& b) {
  return a[0] <= b[1] && b[0] <= a[1];
}

// Treats each group as one run of the window. Groups outside the source's levels are left out of
// the total too, so the page count matches what the pages can show.
void addPoolGroupLocations(const itemCatalogIndex& index, const itemSource& source, pageWindow& window,
                           std::int64_t& total, sourceLocationList& out) {
  const gameContent& content = *index.content;
  for (const std::string& id : source.groups) {
    const auto g = content.NPCGroups.find(id);
    if (g == content.NPCGroups.end()) continue;
    const NPCGroup& group = *g->second;
    if (!levelsOverlap(group.Levels, source.level)) continue;
    const std::uint32_t playfield = npcSourcePlayfield(id);
    static const sourceLocationList noEntrances;
    const auto e = index.entrances.find(playfield);
    const sourceLocationList& entrances = e == index.entrances.end() ? noEntrances : e->second;
    const auto positions = static_cast<std::int64_t>(group.Positions.size());
    // Each spawn counts once per entrance of its playfield, or once if there is none: 4 spawns
    // make 12 locations with 3 entrances and 4 without.
    const std::int64_t count = std::max<std::int64_t>(static_cast<std::int64_t>(entrances.size()), 1) * positions;
    // Counted before the cut, so that groups before and after the page are in the total as well.
    total += count;
    const auto [first, kept] = window.cut(count);
    if (kept == 0) continue;
    // Shows the levels that group and source have in common: a group of 10-20 in a source of 15-30
    // reads "levels 15-20".
    std::string label = fmt::format("{} (levels {}-{})", group.Name, std::max(group.Levels[0], source.level[0]),
                                    std::min(group.Levels[1], source.level[1]));
    if (!entrances.empty()) label += fmt::format(" - {} entrance", playfieldName(content, playfield));
    for (std::int64_t k = first; k < first + kept; ++k) {
      if (entrances.empty()) {
        out.push_back({label, playfield, group.Positions[static_cast<std::size_t>(k)]});
      } else {
        // `k` counts from the start of the group's run, not of the page, so the entrances keep
        // their turn across a page break. With 3 entrances, location 7 is at entrance 1. The
        // location given is the entrance, not the spawn.
        const itemSourceLocation& door = entrances[static_cast<std::size_t>(k) % entrances.size()];
        out.push_back({label, door.playfield, door.position});
      }
    }
  }
}

// Expects a page of at least 1, which `sourcePage` ensures. A page past the end yields the right
// total but no locations.
sourcePageView sourceWindow(const itemCatalogIndex& index, const sourceList& family, std::int64_t page) {
  constexpr std::int64_t lastSkippable = std::numeric_limits<std::int64_t>::max() / sourcePageSize;
  sourcePageView view;
  view.page = page;
  // The cap keeps the product within 64 bits for a huge page number.
  pageWindow window{std::min(page - 1, lastSkippable) * sourcePageSize, sourcePageSize};
  view.sources.reserve(family.size());
  for (const sourceRef& s : family) {
    itemSource copy = *s;
    const sourceLocationList& own = s->places();
    const auto count = static_cast<std::int64_t>(own.size());
    view.total += count;
    const auto [first, kept] = window.cut(count);
    auto shown = std::make_shared<sourceLocationList>(own.begin() + first, own.begin() + first + kept);
    // The stored locations go through the window first and the group spawns after them, on the
    // same window and the same total.
    if (!s->pool.empty()) addPoolGroupLocations(index, *s, window, view.total, *shown);
    copy.locations = std::move(shown);
    view.sources.push_back(std::move(copy));
  }
  return view;
}

// Four significant digits without trailing zeros: 20 / 3 gives "6.667" and 2.5 stays "2.5".
std::string formatChance(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// Lets the summary below take both sources held by value and references to shared ones.
template <typename Source>
const itemSource& sourceOf(const Source& s) {
  if constexpr (std::is_same_v<Source, itemSource>) {
    return s;
  } else {
    return *s;
  }
}

template <typename Source>
std::string sourceSummaryOf(std::span<const Source> sources) {
  std::map<std::uint32_t, std::size_t> shops;
  std::set<std::string> loot;
  std::set<std::string> others;
  for (const Source& item : sources) {
    const itemSource& s = sourceOf(item);
    if (s.kind == sourceKindShop) {
      // Keyed by shop, so a shop that appears in several sources adds its places once.
      shops[s.shop] = s.places().size();
    } else if (s.kind == sourceKindLoot) {
      // Counts distinct names: sources of one pool roll that differ just in level or quality have
      // the same name and count as one.
      loot.insert(s.name);
    } else {
      others.insert(s.kind);
    }
  }
  std::vector<std::string> parts;
  std::size_t shopPlaces = 0;
  for (const auto& [shop, count] : shops) shopPlaces += count;
  if (shopPlaces > 0) parts.push_back(fmt::format("Shops: {}", shopPlaces));
  if (!loot.empty()) parts.push_back(fmt::format("Loot: {}", loot.size()));
  parts.insert(parts.end(), others.begin(), others.end());
  if (parts.empty()) return "No known acquisition source";
  return fmt::format("{}", fmt::join(parts, "; "));
}

}  // namespace

// The total is known only after a pass over the family, so the page asked for is tried first and a
// second pass is made only if it lies past the last.
sourcePageView sourcePage(const itemCatalogIndex& index, std::uint32_t templateID, std::int64_t page) {
  const sourceList& family = familySources(index, templateID);
  const std::int64_t asked = std::max<std::int64_t>(page, 1);
  sourcePageView view = sourceWindow(index, family, asked);
  // Rounds up, so 2001 locations make 3 pages; an empty family still has page 1.
  const std::int64_t pages = std::max<std::int64_t>((view.total + sourcePageSize - 1) / sourcePageSize, 1);
  if (asked > pages) view = sourceWindow(index, family, pages);
  return view;
}

std::string itemSourceSummary(std::span<const sourceRef> sources) { return sourceSummaryOf(sources); }
std::string itemSourceSummary(std::span<const itemSource> sources) { return sourceSummaryOf(sources); }

std::string itemLootChance(const itemSource& source) {
  if (source.pool.empty()) return fmt::format("{}%", source.chance);
  // The most candidates give the lowest chance: a 15% roll among 4 to 6 candidates is 2.5-3.75%.
  // `addPoolRoll` counts the item itself among the candidates, so the divisor is at least 1.
  const double a = static_cast<double>(source.chance) / static_cast<double>(source.candidates[1]);
  const double b = static_cast<double>(source.chance) / static_cast<double>(source.candidates[0]);
  if (a != b) return formatChance(a) + "-" + formatChance(b) + "%";
  return formatChance(a) + "%";
}

// Both sets drop repeats and sort as text, which is why "10%" comes before "5%".
std::pair<std::string, std::string> itemLootSummary(std::span<const sourceRef> sources) {
  std::set<std::string> chances;
  std::set<std::string> bases;
  for (const sourceRef& s : sources) {
    if (s->kind != sourceKindLoot) continue;
    chances.insert(itemLootChance(*s));
    // An inference outranks evidence when a source has both.
    bases.insert(!s->inference.empty() ? "Inferred" : !s->evidence.empty() ? "Evidence recorded" : "Unspecified");
  }
  if (chances.empty()) return {"No configured drop", ""};
  return {fmt::format("{}", fmt::join(chances, ", ")), fmt::format("{}", fmt::join(bases, ", "))};
}

}  // namespace qv
