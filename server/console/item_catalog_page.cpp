// The item catalog: every template with a quality, where its family comes
// from and its loot chances, narrowed by name or id, kind of source, item
// class and free text, sorted and paged by the console's table engine. Each
// row's Create button makes an unassigned instance (POST admin/items).
#include "console/admin_table.hpp"
#include "console/item_catalog_access.hpp"
#include "console/item_catalog_pages.hpp"
#include "console/item_display.hpp"
#include "console/page_frame.hpp"
#include "gamedata/load.hpp"
#include "item_catalog/source_pages.hpp"
#include "items/item_tables.hpp"
#include "stats/stat_ids.hpp"
#include "world/state.hpp"

#include <algorithm>

namespace qv {

namespace {

// The first matching stat wins. A template without one counts as class 0, so the category filter
// "0" finds it.
std::uint32_t catalogRowClass(const Item& row) {
  for (const ItemStat& s : row.Stats.Pairs) {
    if (s.ID == itemClassStat) return s.Value;
  }
  return 0;
}

std::string_view catalogTrim(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(space);
  // Returning here for blank text also guards the line below, where a last non-space character
  // must exist. For "  ab " first is 2 and last is 3, so the length is 3 - 2 + 1 = 2.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// "no-shops" also accepts a family without any source, since no shop is among them. An
// unrecognised filter value lets every row through.
bool passesSourceFilter(const sourceList& sources, std::string_view filter) {
  const auto any = [&sources](auto pred) { return std::any_of(sources.begin(), sources.end(), pred); };
  if (filter == "loot") return any([](const sourceRef& s) { return s->kind == sourceKindLoot; });
  if (filter == "shops") return any([](const sourceRef& s) { return s->shop != 0; });
  if (filter == "no-shops") return !any([](const sourceRef& s) { return s->shop != 0; });
  if (filter == "unknown") return sources.empty();
  return true;
}

struct catalogSourceOption {
  std::string_view value;
  std::string_view label;
};
// Each value other than the empty one must have its branch in passesSourceFilter; without it the
// option would filter nothing. The empty value stands for no filter.
constexpr catalogSourceOption catalogSourceOptions[] = {{"", "All"},
                                                        {"shops", "Buyable in shops"},
                                                        {"no-shops", "Not sold in shops"},
                                                        {"loot", "Available as loot"},
                                                        {"unknown", "No known acquisition source"}};

void serveItemCatalog(server* srv, const pageRequest& req, pageResponse& res) {
  const auto build = [srv] { return &itemCatalog(*srv); };
  const itemCatalogIndex* index = build();
  writeItemCatalogPage(*srv, *index, req, res);
}

}  // namespace

void writeItemCatalogPage(server& srv, const itemCatalogIndex& index, const pageRequest& req, pageResponse& res) {
  const formValues query = queryValues(req);
  // The two free-text filters are trimmed and lowered here because matchingItems lowers only the
  // catalog's side of the comparison. Source and category are compared exactly as sent.
  const std::string catalog = lowerText(catalogTrim(query.get("catalog")));
  const std::string text = lowerText(catalogTrim(query.get("q")));
  const std::string_view source = query.get("source");
  const std::string_view category = query.get("category");
  const std::vector<const Item*> rows = matchingItems(index, catalog, source, category, text);
  const gameContent& content = *index.content;

  res.status = 200;
  adminPageStart(res, srv.baseURL, "Item catalog", sectionItems);
  htmlWriter w(res.body);
  // The field is refilled with the text as it was typed, not with the trimmed and lowered copy
  // used for matching.
  w.print(
      "<h1>Item catalog</h1><form method='get' action='admin/items/catalog'><label>Filter by name or template ID "
      "<input name='catalog' value='{}'></label>",
      query.get("catalog"));
  adminSortFields(w, req);
  w.raw("<label>Sources <select name='source'>");
  for (const catalogSourceOption& o : catalogSourceOptions) {
    w.print("<option value='{}'{}>{}</option>", o.value, trustedHTML{source == o.value ? " selected" : ""}, o.label);
  }
  w.raw("</select></label> <label>Category <select name='category'><option value=''>All</option>");
  const auto& classNames = itemClassNames();
  for (std::uint32_t c : index.categories) {
    const auto name = classNames.find(c);
    // A class without a known name still gets an option, so that its items can be filtered.
    const std::string shown = name == classNames.end() ? fmt::format("Unknown class {}", c) : name->second;
    // Compared as text, just as in matchingItems: "07" neither selects class 7 nor matches its
    // items.
    w.print("<option value='{}'{}>{}</option>", c, trustedHTML{category == std::to_string(c) ? " selected" : ""},
            shown);
  }
  // The filter form ends before the POST form opens, as HTML forms cannot nest. The POST form
  // wraps the whole table, and only the pressed Create button sends its `template` value, so one
  // form serves all rows.
  w.raw(
      "</select></label> <button>Filter</button> <a href='admin/items/catalog'>Clear filter</a></form><p>Loot "
      "chances are per independent roll at the sources listed on each item page. They apply to the offered QLs, not "
      "every QL in the family. No configured drop means no current server rule; it does not establish historical "
      "loot eligibility.</p><form method='post' action='admin/items'>");
  // The table engine gets two views of a row: plain text by column number from here, and finished
  // markup from writeRow.
  const auto valueOf = [&index](const Item* row, std::size_t column) { return columnValue(index, *row, column); };
  // The cells must stay in the column order of columnValue: icon 0, name 1, id 2, quality 3,
  // sources 4, chances 5, basis 6, button 7. If one is moved alone, the values given for a column
  // no longer belong to the cells under it.
  const auto writeRow = [&index, &content](htmlWriter& out, const Item* row) {
    const sourceList& sources = familySources(index, row->ID);
    const auto [chances, basis] = itemLootSummary(sources);
    out.print(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td><button "
        "name='template' value='{}'>Create</button></td></tr>",
        trustedHTML{itemIcon(row)}, trustedHTML{catalogItemLink(content, row->ID)}, row->ID, row->Quality.value_or(0),
        itemSourceSummary(sources), chances, basis, row->ID);
  };
  // The span only refers to `rows`, which has to live until rendering is done.
  renderAdminTable<const Item*>(w, req, catalogHeaders, valueOf, writeRow, std::span<const Item* const>(rows));
  w.raw("</form>");
  adminPageEnd(res);
}

// Gives the plain text of a cell, used both by the table engine and by the search in
// matchingItems. The icon and button columns fall to the default and are empty. A blank name reads
// "(empty)", so searching for that finds nameless templates.
std::string columnValue(const itemCatalogIndex& index, const Item& row, std::size_t column) {
  switch (column) {
    case 1:
      return std::string(shownName(row.Name.str()));
    case 2:
      return std::to_string(row.ID);
    case 3:
      return std::to_string(row.Quality.value_or(0));
    case 4:
      return itemSourceSummary(familySources(index, row.ID));
    case 5:
      return itemLootSummary(familySources(index, row.ID)).first;
    case 6:
      return itemLootSummary(familySources(index, row.ID)).second;
    default:
      return "";
  }
}

// `catalog` and `text` must already be lower case, or they can miss rows that should match.
// Filters that are set must all hold, empty ones are ignored, and the index's order is kept.
std::vector<const Item*> matchingItems(const itemCatalogIndex& index, std::string_view catalog, std::string_view source,
                                       std::string_view category, std::string_view text) {
  if (catalog.empty() && source.empty() && category.empty() && text.empty()) return index.items;
  std::vector<const Item*> out;
  for (const Item* row : index.items) {
    // The name matches on any part, the id only as a whole: "12" finds template 12 and names
    // containing 12, but not template 120 by its id.
    if (!catalog.empty() && lowerText(columnValue(index, *row, 1)).find(catalog) == std::string::npos &&
        std::to_string(row->ID) != catalog) {
      continue;
    }
    if (!category.empty() && std::to_string(catalogRowClass(*row)) != category) continue;
    if (!source.empty() && !passesSourceFilter(familySources(index, row->ID), source)) continue;
    // The columns are joined with spaces, so a search can run across neighbours: name "Ring" with
    // id 120 joins to " Ring 120 …", which "ring 120" finds. This costliest test comes last, after
    // the other filters have thinned the rows.
    if (!text.empty()) {
      std::string joined;
      for (std::size_t c = 0; c < std::size(catalogHeaders); ++c) {
        if (c > 0) joined += ' ';
        joined += columnValue(index, *row, c);
      }
      if (lowerText(joined).find(text) == std::string::npos) continue;
    }
    out.push_back(row);
  }
  return out;
}

page itemCatalogPage() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveItemCatalog(&s, req, res); }};
}

}  // namespace qv
