#pragma once
// The read side of the item catalog index that the pages use: one page of a
// family's sources with their map locations, and the one-line texts of a
// family's sources and of a loot source's chance per roll.
#include "item_catalog/catalog_index.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace qv {

inline constexpr std::int64_t sourcePageSize = 1000;

struct sourcePageView {
  std::vector<itemSource> sources;  // copies, each holding only this page's locations
  std::int64_t total = 0;           // locations over all pages
  std::int64_t page = 1;            // the page shown (a page past the last shows the last)
};

// Page `page` (1,000 locations a page; below 2 means 1, past the last means
// the last) of the sources of a template's family. Every source is in the
// view, also one whose locations all lie on other pages. The locations of a
// pool source are its rolling groups' spawns (through their entrances),
// derived for the page's window only and counted without being made.
sourcePageView sourcePage(const itemCatalogIndex& index, std::uint32_t templateID, std::int64_t page);

// "Shops: N; Loot: N; <other kinds>" of a family's sources, or "No known
// acquisition source".
std::string itemSourceSummary(std::span<const sourceRef> sources);
std::string itemSourceSummary(std::span<const itemSource> sources);

// The chances per roll of the loot sources ("10%, 5%"), and their basis
// ("Evidence recorded, Inferred"); "No configured drop" and "" without any.
std::pair<std::string, std::string> itemLootSummary(std::span<const sourceRef> sources);

// "25%" for a drop; for a pool item the chance divided by the most and the
// fewest candidates ("2.5-3.75%", "6.667%").
std::string itemLootChance(const itemSource& source);

}  // namespace qv
