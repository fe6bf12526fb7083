// The template page (every source of a template's family, one page of
// locations at a time, with a world map overview) and the shop page (access,
// fixed stock policy, machines and vendors on the map, the stock table).
#include "console/admin_table.hpp"
#include "console/item_catalog_access.hpp"
#include "console/item_catalog_pages.hpp"
#include "console/item_display.hpp"
#include "console/page_frame.hpp"
#include "gamedata/load.hpp"
#include "item_catalog/catalog_lookups.hpp"
#include "item_catalog/source_pages.hpp"
#include "items/inventory.hpp"
#include "items/shop_catalog.hpp"
#include "task/text.hpp"
#include "web/map_player.hpp"
#include "world/state.hpp"

#include <charconv>
#include <map>
#include <set>
#include <tuple>

namespace qv {

namespace {

// One point of the embedded map list.
struct sourceMapLocation {
  // In sourceOverview this is the name of the first source found at the point; in sourceMap it has
  // the source's kind put in front.
  std::string name;
  std::uint32_t playfield = 0;
  vec3 position{};
  // Two flags rather than one kind, because sourceOverview merges sources that share a point and
  // both can then be true. With neither set, the point falls under "Other" in the legend.
  bool loot = false;
  bool vending = false;
  // Compares every field, so the set in sourceMap drops a point only when it agrees with another
  // in all of them. A field added to the struct must go into both ties, or points that differ only
  // there are taken as equal.
  friend bool operator<(const sourceMapLocation& a, const sourceMapLocation& b) {
    return std::tie(a.name, a.playfield, a.position, a.loot, a.vending) <
           std::tie(b.name, b.playfield, b.position, b.loot, b.vending);
  }
};

// Keeps the order of the vector, and sourceMap depends on that: its links name a point by its
// index in this array. An empty vector gives "[]".
std::string sourceMapJSON(const std::vector<sourceMapLocation>& points) {
  std::string out = "[";
  for (std::size_t i = 0; i < points.size(); ++i) {
    const sourceMapLocation& p = points[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    // Callers print the result as trustedHTML, so the quoting of the name rests on jsonString
    // alone.
    out += jsonString(p.name);
    out += fmt::format(",\"playfield\":{},\"position\":[{},{},{}]", p.playfield, jsonFloat(p.position[0]),
                       jsonFloat(p.position[1]), jsonFloat(p.position[2]));
    // The flags are written only when true, so a reader must take a missing key as false.
    if (p.loot) out += ",\"loot\":true";
    if (p.vending) out += ",\"vending\":true";
    out += '}';
  }
  out += ']';
  return out;
}

// Asks only whether the playfield has an entry in the map coordinates. sourceOverview leaves out
// points that fail this, while sourceMap does not ask and lists them all.
bool mappedPlayfield(const gameContent& content, std::uint32_t playfield) {
  return content.MapCoordinates.Playfields.contains(playfield);
}

// "<a href='admin/map?...'>name - playfield (id), X x Z z</a>", the link that
// opens the console map on the point; `extra` goes inside the opening tag.
void writeLocationLink(htmlWriter& w, const gameContent& content, std::string_view name, std::uint32_t playfield,
                       const vec3& p, std::string_view extra) {
  // `extra` follows the closing quote of href directly and is not escaped, so it must be empty or
  // begin with a space. The query carries X and Z as shortestNumberText gives them, while the
  // visible text rounds to one decimal: 12.34 is shown as 12.3. The height p[1] is not used.
  w.print("<a href='admin/map?playfield={}&amp;x={}&amp;z={}'{}>{} - {} ({}), X {:.1f} Z {:.1f}</a>", playfield,
          shortestNumberText(p[0]), shortestNumberText(p[2]), trustedHTML{extra}, name,
          playfieldName(content, playfield), playfield, static_cast<double>(p[0]), static_cast<double>(p[2]));
}

// Only the low bound is tested for zero, and that test comes first, so a zero there gives "Mission
// level" whatever the high bound is. Otherwise {5, 5} gives "5" and {1, 10} gives "1-10".
std::string offeredQuality(const itemSource& s) {
  if (s.quality[0] == 0) return "Mission level";
  if (s.quality[0] == s.quality[1]) return std::to_string(s.quality[0]);
  return fmt::format("{}-{}", s.quality[0], s.quality[1]);
}

// A shop without an item record is judged as a default Item, so the caller gets a text in either
// case.
std::string shopAccessOf(const gameContent& content, std::uint32_t shop) {
  if (const Item* record = content.item(shop)) return shopAccess(*record);
  return shopAccess(Item{});
}

void writeSourceDetails(htmlWriter& w, const gameContent& content, const itemSource& s) {
  const bool loot = s.kind == sourceKindLoot;
  const bool shop = s.kind == sourceKindShop;
  // Any other kind has only its locations to show, so without them the cell stays empty instead of
  // holding a table with no rows.
  if (!loot && !shop && s.places().empty()) return;
  w.raw("<table>");
  if (loot) {
    w.print(
        "<tr><th scope='row'>Chance per roll</th><td>{}</td></tr><tr><th scope='row'>NPC "
        "levels</th><td>{}-{}</td></tr>",
        itemLootChance(s), s.level[0], s.level[1]);
    // A source without a named pool skips this row. The chance is printed as it is with a percent
    // sign, so it must already be a percentage and not a fraction.
    if (!s.pool.empty()) {
      w.print(
          "<tr><th scope='row'>Pool selection</th><td>{}% chance to select one of {}-{} eligible families from {}. "
          "Item "
          "probability varies with NPC level.</td></tr>",
          s.chance, s.candidates[0], s.candidates[1], s.pool);
    }
    if (!s.evidence.empty()) w.print("<tr><th scope='row'>Evidence</th><td>{}</td></tr>", s.evidence);
    if (!s.inference.empty()) w.print("<tr><th scope='row'>Inferred</th><td>{}</td></tr>", s.inference);
  }
  if (shop) w.print("<tr><th scope='row'>Access</th><td>{}</td></tr>", shopAccessOf(content, s.shop));
  if (!s.places().empty()) {
    w.raw("<tr><th scope='row'>Locations</th><td><ul>");
    for (const itemSourceLocation& l : s.places()) {
      w.raw("<li>");
      // No extra attribute here: only the links of sourceMap carry an index into the map data.
      writeLocationLink(w, content, l.name, l.playfield, l.position, "");
      w.raw("</li>");
    }
    w.raw("</ul></td></tr>");
  }
  w.raw("</table>");
}

// The source cell is built as HTML in its own string, because two of the branches hold links, and
// is then printed as trusted. Each branch therefore has to escape its own text, through the writer
// or through catalogItemLink.
void writeSourceRow(htmlWriter& w, const gameContent& content, const itemSource& s) {
  std::string icon;
  std::string source;
  htmlWriter cell(source);
  if (s.kind == sourceKindShop) {
    icon = itemIcon(content.item(s.shop));
    cell.print("<a href='admin/shops/{}'>{}</a>", s.shop, s.name);
  } else if (s.kind == sourceKindCrafted) {
    // Reads both ingredients without a check, so a crafted source must have two.
    icon = itemIcon(content.item(s.ingredients[0])) + itemIcon(content.item(s.ingredients[1]));
    source = catalogItemLink(content, s.ingredients[0]) + " + " + catalogItemLink(content, s.ingredients[1]);
  } else {
    cell.text(s.name);
  }
  // Leaves the last cell open on purpose: writeSourceDetails writes into it, perhaps nothing, and
  // the line after that closes it.
  w.print("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>", s.kind, trustedHTML{icon}, trustedHTML{source},
          offeredQuality(s));
  writeSourceDetails(w, content, s);
  w.raw("</td></tr>");
}

// The page number of the template page: decimal, anything else is 0.
std::int64_t templatePageNumber(std::string_view text) {
  std::int64_t page = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), page);
  // The whole text must be used up: "12" gives 12, while "12a", an empty text and a number too
  // large for 64 bits give 0. A leading minus is accepted by from_chars, so "-3" reaches
  // sourcePage as -3.
  return ec == std::errc() && end == text.data() + text.size() ? page : 0;
}

void writeTemplatePage(server& srv, const itemCatalogIndex& index, const Item& record, const pageRequest& req,
                       pageResponse& res) {
  const gameContent& content = *index.content;
  // The view holds the sources of the page asked for, and its total is what decides on pagination
  // below. The summary in the head table is taken from familySources instead, so it does not
  // depend on the page number.
  const sourcePageView view = sourcePage(index, record.ID, templatePageNumber(queryValues(req).get("page")));
  const std::string_view name = shownName(record.Name.str());
  res.status = 200;
  adminPageStart(res, srv.baseURL, name, sectionItems);
  htmlWriter w(res.body);
  w.print(
      "<p><a href='admin/items/catalog'>Item catalog</a></p><h1>{}{}</h1><table><tr><th scope='row'>Description</th>"
      "<td>{}</td></tr><tr><th scope='row'>Mapped sources (QL family)</th><td>{}</td></tr></table>",
      trustedHTML{itemIcon(&record)}, name, record.Description.str(),
      itemSourceSummary(familySources(index, record.ID)));
  // A total equal to the page size still fits on one page and gets no pagination. The same flag
  // governs the controls above and below the table, so they appear together.
  const bool paged = view.total > sourcePageSize;
  if (paged) {
    w.raw("<h2>Source locations</h2><p>The map and location links show one page at a time.</p>");
    (void)adminPagination(w, req, static_cast<std::size_t>(view.total));
  }
  // Gets the sources of this page only, so the map and the table under it show the same set.
  sourceOverview(w, content, view.sources);
  w.raw(
      "<h2>Possible sources (QL family)</h2><table><tr><th>Type</th><th>Icon</th><th>Source</th><th>Offered QL</th>"
      "<th>Details</th></tr>");
  for (const itemSource& s : view.sources) writeSourceRow(w, content, s);
  w.raw("</table>");
  if (paged) (void)adminPagination(w, req, static_cast<std::size_t>(view.total));
  // itemCatalogProperties takes an owned item, so one is made up from the template at its base
  // quality, or 0 when the record has none. The fields not set here keep their defaults.
  ownedItem item;
  item.Type = record.Kind();
  item.Template = record.ID;
  item.Quality = record.Quality.value_or(0);
  itemCatalogProperties(w, content, item, record);
  adminPageEnd(res);
}

// The order must match both the values and the markup cells that writeShopPage fills for each row.
constexpr std::string_view shopStockHeaders[] = {"Icon", "Item", "Template", "Base QL", "Possible QL", "Availability"};

void writeShopPage(server& srv, const itemCatalogIndex& index, std::uint32_t shop, const std::vector<ShopItem>& stock,
                   const pageRequest& req, pageResponse& res) {
  const gameContent& content = *index.content;
  const Item* record = content.item(shop);
  // Copied into a string because the text passed to shownName is a temporary that ends with this
  // statement. The record can be null, since the shop was found by its stock and not by its item.
  const std::string name(shownName(record ? record->Name.str() : std::string()));
  res.status = 200;
  adminPageStart(res, srv.baseURL, name, sectionItems);
  htmlWriter w(res.body);
  w.print(
      "<p><a href='admin/items/catalog'>Item catalog</a></p><h1>{}{}</h1><table><tr><th scope='row'>Shop template</th>"
      "<td>{}</td></tr><tr><th scope='row'>Access</th><td>{}</td></tr>",
      trustedHTML{itemIcon(record)}, name, shop, shopAccessOf(content, shop));
  // These rows are fixed text and not worked out from the stock, so a change to the stock rules
  // has to be repeated here by hand.
  w.raw(
      "<tr><th scope='row'>Stock pool</th><td>Possible stock</td></tr><tr><th scope='row'>Always stocked</th><td>"
      "Supplies and QL 1-10 equipment</td></tr><tr><th scope='row'>Rotating stock</th><td>Higher-QL weapons and armor"
      "</td></tr><tr><th scope='row'>Rotation interval</th><td>30 minutes</td></tr><tr><th scope='row'>Inclusion "
      "chance per rotating row</th><td>75%</td></tr><tr><th scope='row'>QL variation</th><td>Up to 10% within "
      "supported range</td></tr><tr><th scope='row'>Open-trade stock and prices</th><td>Fixed</td></tr></table>");
  // Looks through the families for the first source that belongs to this shop and takes its places
  // as the machines on the map. The pointer refers to a source held by the index, so it must not
  // outlive that.
  const itemSource* machines = nullptr;
  for (const auto& [family, sources] : index.families) {
    for (const sourceRef& s : sources) {
      if (s->shop == shop) {
        machines = s.get();
        break;
      }
    }
    // The inner break leaves only the list of one family; this one ends the whole search.
    if (machines) break;
  }
  if (machines) sourceMap(w, content, std::span<const itemSource>(machines, 1));
  adminFilter(w, req);
  std::vector<adminTableRow> rows;
  rows.reserve(stock.size());
  for (const ShopItem& row : stock) {
    const auto [low, high] = shopQualityRange(content, row.Template, row.Quality);
    const Item* item = content.item(row.Template);
    // Worked out from the range rather than read from a flag: 5-5 counts as always stocked, 50-55
    // as rotating.
    const std::string_view availability = low == high ? "Always stocked" : "Rotating";
    adminTableRow r;
    // The plain text of each column, in header order. The icon has no text, so its value is empty,
    // and the name stands here without the link it has in the markup.
    r.values = {"",
                std::string(shownName(item ? item->Name.str() : "")),
                std::to_string(row.Template),
                std::to_string(row.Quality),
                fmt::format("{}-{}", low, high),
                std::string(availability)};
    // Writes straight into r.markup, so the row must be complete before r is moved into the list.
    htmlWriter m(r.markup);
    m.print("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}-{}</td><td>{}</td></tr>",
            trustedHTML{itemIcon(item)}, trustedHTML{catalogItemLink(content, row.Template)}, row.Template, row.Quality,
            low, high, availability);
    rows.push_back(std::move(r));
  }
  adminTable(w, req, shopStockHeaders, std::move(rows));
  adminPageEnd(res);
}

// A shop template in a path: decimal digits in 32 bits.
std::optional<std::uint32_t> shopTemplateOf(std::string_view text) {
  std::uint32_t id = 0;
  // The first character must be a digit, so an empty text, a sign or a space is refused here.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Trailing characters and overflow are refused too: "12x" and "4294967296" give nothing. Leading
  // zeros pass, so "007" is 7.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

void serveTemplatePage(server* srv, const pageRequest& req, pageResponse& res) {
  const Item* record = catalogTemplate(gameTables(*srv), req.pathValue("template"));
  if (!record) {
    writeNotFound(res);
    return;
  }
  const auto build = [srv] { return &itemCatalog(*srv); };
  // The index is asked for only after the template is found, so a wrong path is answered with 404
  // without it.
  const itemCatalogIndex* index = build();
  writeTemplatePage(*srv, *index, *record, req, res);
}

void serveShopPage(server* srv, const pageRequest& req, pageResponse& res) {
  const gameContent& content = gameTables(*srv);
  const auto shop = shopTemplateOf(req.pathValue("template"));
  // A malformed number is turned into end(), so it shares the one 404 below with a shop that has
  // no stock entry. An item that exists but sells nothing is not found either.
  const auto stock = shop ? content.ShopStock.find(*shop) : content.ShopStock.end();
  if (stock == content.ShopStock.end()) {
    writeNotFound(res);
    return;
  }
  const auto build = [srv] { return &itemCatalog(*srv); };
  const itemCatalogIndex* index = build();
  writeShopPage(*srv, *index, *shop, stock->second, req, res);
}

}  // namespace

// Merges sources by place, so one marker can stand for several. Loot at X 100, Z 200 and a shop at
// the same X and Z in the same playfield become one point with both flags, even if their heights
// differ; the name and height of the first are kept.
void sourceOverview(htmlWriter& w, const gameContent& content, std::span<const itemSource> sources) {
  std::vector<sourceMapLocation> points;
  // Holds indexes into points and not pointers, because points moves its elements as it grows.
  std::map<std::tuple<std::uint32_t, float, float>, std::size_t> byPoint;
  bool unmapped = false;
  for (const itemSource& s : sources) {
    for (const itemSourceLocation& l : s.places()) {
      if (!mappedPlayfield(content, l.playfield)) {
        unmapped = true;
        continue;
      }
      // points.size() is the index the new point will get, so the push must follow at once and
      // only when the key is fresh.
      auto [at, fresh] = byPoint.try_emplace({l.playfield, l.position[0], l.position[2]}, points.size());
      if (fresh) points.push_back({l.name, l.playfield, l.position, false, false});
      sourceMapLocation& p = points[at->second];
      p.loot = p.loot || s.kind == sourceKindLoot;
      p.vending = p.vending || s.kind == sourceKindShop;
    }
  }
  // When no place is mapped the section is left out altogether, including the note about unmapped
  // locations.
  if (points.empty()) return;
  w.print(
      "<section><h2>Source locations on Tessaly</h2><p>{} unique mapped locations. Indoor sources are shown at their "
      "outdoor entrances.</p>",
      points.size());
  w.raw("<p class='map-legend' aria-label='Map legend'>");
  constexpr std::pair<std::string_view, std::string_view> legend[] = {
      {"#f4b942", "Loot"}, {"#55b8ff", "Vending"}, {"#21db87", "Other"}};
  for (const auto& [colour, label] : legend) {
    w.print(
        "<span style='display:inline-block;width:12px;height:12px;border-radius:50%;border:1px solid #222;"
        "background:{};vertical-align:middle' aria-hidden='true'></span> {} ",
        colour, label);
  }
  w.raw("Split markers have both loot and vending.</p>");
  if (unmapped) w.raw("<p>Locations without a known overworld position are listed in the source details below.</p>");
  w.print("<script type='application/json' data-item-sources>{}</script>", trustedHTML{sourceMapJSON(points)});
  // The script is deferred, so it runs once the page is parsed and finds both the JSON above and
  // this canvas.
  w.raw(
      "<div data-world-map data-map-overview><p data-map-status>Loading maps...</p><p data-map-location></p><canvas "
      "data-map-canvas width='1000' height='480' style='height:240px;min-height:0' aria-label='Item source overworld "
      "overview'></canvas></div><script src='admin/control-map.js' defer></script></section>");
}

// Unlike sourceOverview, this merges nothing by place: two sources at one spot stay two entries
// unless kind, name, playfield and position all agree.
void sourceMap(htmlWriter& w, const gameContent& content, std::span<const itemSource> sources) {
  std::vector<sourceMapLocation> records;
  std::set<sourceMapLocation> seen;
  for (const itemSource& s : sources) {
    for (const itemSourceLocation& l : s.places()) {
      sourceMapLocation r{s.kind + ": " + l.name, l.playfield, l.position, s.kind == sourceKindLoot,
                          s.kind == sourceKindShop};
      // The set takes a copy, so r can still be moved afterwards. The vector keeps the order of
      // first appearance, which the sorted set would lose.
      if (seen.insert(r).second) records.push_back(std::move(r));
    }
  }
  if (records.empty()) return;
  w.raw("<section><h2>Acquisition locations</h2><ul>");
  for (std::size_t i = 0; i < records.size(); ++i) {
    const sourceMapLocation& r = records[i];
    w.raw("<li>");
    // The number is the position of this record in the JSON array written below, so the list and
    // the array must come from the same vector in the same order.
    writeLocationLink(w, content, r.name, r.playfield, r.position, fmt::format(" data-map-source='{}'", i));
    w.raw("</li>");
  }
  w.print("</ul><script type='application/json' data-item-sources>{}</script>", trustedHTML{sourceMapJSON(records)});
  w.raw(
      "<div data-world-map><p data-map-status>Loading maps...</p><p data-map-location>Drag to pan. Pinch or scroll to "
      "zoom.</p><canvas data-map-canvas width='1000' height='480' aria-label='Item acquisition map'></canvas></div>"
      "<script src='admin/control-map.js' defer></script></section>");
}

page itemTemplatePage() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveTemplatePage(&s, req, res); }};
}

// The handler captures nothing: the shop is read from the path of each request.
page shopCatalogPage() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveShopPage(&s, req, res); }};
}

}  // namespace qv
