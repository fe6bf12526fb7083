#pragma once
// The console's item catalog pages: the catalog of every template with a
// quality (filters, sources and loot chances per row), one template's page
// (every source of its family, a map overview, one page of 1,000 locations at
// a time) and one shop template's page (access, machines and vendors, stock).
// All three read only the catalog index and the game content.
#include "console/html_writer.hpp"
#include "item_catalog/catalog_index.hpp"
#include "web/page.hpp"
#include "web/page_routes.hpp"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct server;

// GET "/admin/items/catalog".
page itemCatalogPage();
// GET "/admin/items/catalog/{template}".
page itemTemplatePage();
// GET "/admin/shops/{template}".
page shopCatalogPage();

// The catalog page itself over a built index (public for the benchmark).
void writeItemCatalogPage(server& srv, const itemCatalogIndex& index, const pageRequest& req, pageResponse& res);

// The catalog table's headers, by column index.
inline constexpr std::string_view catalogHeaders[] = {
    "Icon", "Name", "Template", "QL", "Sources (family)", "Loot chances / roll", "Loot basis", "Actions"};

// A row's text in a column (0 to 7; any other column is empty): also its
// sort key and what the free text searches.
std::string columnValue(const itemCatalogIndex& index, const Item& row, std::size_t column);

// The rows that pass every non-empty filter, in row order: `catalog` (trimmed,
// lower-cased) is a part of the lower-cased name or the exact template id;
// `source` "loot", "shops", "no-shops" or "unknown" (anything else passes);
// `category` the item class in decimal; `text` (trimmed, lower-cased) a part
// of the row's eight texts joined by blanks.
std::vector<const Item*> matchingItems(const itemCatalogIndex& index, std::string_view catalog, std::string_view source,
                                       std::string_view category, std::string_view text);

// The overview map of the sources' locations: one point per playfield, x and
// z on the world map, marked loot and vending; nothing without a mapped point.
void sourceOverview(htmlWriter& w, const gameContent& content, std::span<const itemSource> sources);
// The list of every location of the sources with the map that focuses the
// one clicked; nothing without a location.
void sourceMap(htmlWriter& w, const gameContent& content, std::span<const itemSource> sources);

}  // namespace qv
