/*
 * Writes the item markup that console pages share: an icon, a link to the catalog page and the
 * property tables. The functions keep no state and build their text from the content and records
 * handed in. The property tables take both the owned item and its template record, because the
 * record decides which stats get a row while the item's quality decides the values shown.
 */
#include "console/item_display.hpp"

#include "gamedata/load.hpp"
#include "item_catalog/item_properties.hpp"
#include "items/inventory.hpp"
#include "items/item_templates.hpp"
#include "stats/stat_ids.hpp"

namespace qv {

namespace {}  // namespace

std::string itemIcon(const Item* record) {
  if (record) {
    for (const ItemStat& s : record->Stats.Pairs) {
      if (s.ID != iconStat) continue;
      // The first icon stat settles the matter: a zero there ends the search and leads to the
      // empty box.
      if (s.Value == 0) break;
      return fmt::format(
          "<img class='item-icon' src='admin/item-icons/{}' width='32' height='32' alt='' loading='lazy'>", s.Value);
    }
  }
  return "<span class='item-icon' title='No item icon available'></span>";
}

std::string catalogItemLink(const gameContent& content, std::uint32_t templateID) {
  const Item* record = content.item(templateID);
  std::string out;
  htmlWriter w(out);
  w.print("<a href='admin/items/catalog/{}'>{}</a>", templateID, shownName(record ? record->Name.str() : ""));
  return out;
}

void itemCatalogProperties(htmlWriter& w, const gameContent& content, const ownedItem& item, const Item& record) {
  w.raw("<h2>Catalog properties</h2>");
  w.print(
      "<table><tr><th scope='row'>Template</th><td>{}</td></tr><tr><th scope='row'>Template QL</th><td>{}</td></tr>"
      "<tr><th scope='row'>Attribute QL</th><td>{}</td></tr><tr><th scope='row'>Native object type</th><td>{}</td></tr>"
      "<tr><th scope='row'>Resource type</th><td>{}</td></tr>",
      record.ID, record.Quality.value_or(0), item.Quality, record.Kind(), record.RecordType);
  const auto flags = static_cast<std::uint32_t>(templateStat(content, item, flagsStat));
  if (flags & itemNoDropFlag) w.raw("<tr><th scope='row'>Shop sale</th><td>Not allowed (NoDrop)</td></tr>");
  w.raw("</table>");
  w.print("<table><tr><th>Field</th><th>ID</th><th>Value at QL {}</th><th>Meaning</th></tr>", item.Quality);
  // The record supplies only the stat ids; each value is computed for the item, so `record` must
  // be the record of the item's own template.
  for (const ItemStat& s : record.Stats.Pairs) {
    const std::int32_t value = templateStat(content, item, s.ID);
    w.print("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>", itemCatalogFieldName(s.ID), s.ID, value,
            itemCatalogStatMeaning(content, item, s.ID, value));
  }
  w.raw("</table>");
}

}  // namespace qv
