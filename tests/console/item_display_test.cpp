// How items are shown: icon markup, the catalog link and the property tables.
#include "console/item_display.hpp"

#include "items/inventory.hpp"

#include "../items/gear_content.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Checks the markup that stands for an item elsewhere in the console: its icon, its link into the
// catalog and its tables of properties. Items are added to a small content, passed to the display
// functions, and the returned or written HTML is compared as text, so spacing, quotes and escapes
// all count.
TEST(ItemDisplay, IconsAndCatalogLinks) {
  gear::content c;
  // Stat 79 names the icon. When it is listed twice the first value is used, here 9001.
  const Item& icon = c.add(1, 51022, 1, {{79, 9001}, {79, 9002}});
  const Item& zero = c.add(2, 51022, 1, {{79, 0}});
  const Item& none = c.add(3, 51022, 1, {{54, 1}});
  c.add(4, 51022, 1, {}).Name = sharedText("Pike <'&\">");
  c.add(5, 51022, 1, {}).Name = sharedText(" \t ");
  // One placeholder serves for an icon id of 0, an item without the stat and a null item.
  const std::string box = "<span class='item-icon' title='No item icon available'></span>";
  EXPECT_EQ(itemIcon(&icon),
            "<img class='item-icon' src='admin/item-icons/9001' width='32' height='32' alt='' loading='lazy'>");
  EXPECT_EQ(itemIcon(&zero), box);
  EXPECT_EQ(itemIcon(&none), box);
  EXPECT_EQ(itemIcon(nullptr), box);
  EXPECT_EQ(catalogItemLink(c.tables, 4), "<a href='admin/items/catalog/4'>Pike &lt;&#39;&amp;&#34;&gt;</a>");
  EXPECT_EQ(catalogItemLink(c.tables, 5), "<a href='admin/items/catalog/5'>(empty)</a>");
}

TEST(ItemDisplay, PropertyTablesListEveryStatWithItsMeaning) {
  gear::content c;
  // A weapon that may not be sold (NoDrop) placed in slots 0 (none) and 6, and a stat with no name.
  const Item& weapon = c.add(300, 51022, 10, {{0, 0x4000000}, {76, 1}, {298, 0x41}, {74, 250}, {54, 10}, {999999, 7}});
  const ownedItem item{.ID = 1, .Type = 51022, .Template = 300, .Quality = 10, .Slot = 64, .Count = 1};
  std::string html;
  htmlWriter w(html);
  itemCatalogProperties(w, c.tables, item, weapon);
  // Each part only has to occur somewhere in the output, so a failure names the one that is
  // missing.
  for (const std::string_view part : {
           "<h2>Catalog properties</h2><table><tr><th scope='row'>Template</th><td>300</td></tr><tr><th "
           "scope='row'>Template QL</th><td>10</td></tr><tr><th scope='row'>Attribute QL</th><td>10</td></tr><tr><th "
           "scope='row'>Native object type</th><td>51022</td></tr><tr><th scope='row'>Resource type</th>"
           "<td>1000020</td></tr><tr><th scope='row'>Shop sale</th><td>Not allowed (NoDrop)</td></tr></table>",
           "<table><tr><th>Field</th><th>ID</th><th>Value at QL 10</th><th>Meaning</th></tr>",
           "<tr><td>flags</td><td>0</td><td>67108864</td><td>NoDrop</td></tr>",
           "<tr><td>placement</td><td>298</td><td>65</td><td>Unknown bit 0, weapons_right_hand</td></tr>",
           "<tr><td>Base price (unmodified)</td><td>74</td><td>250</td><td>Base price</td></tr>",
           "<tr><td>Unknown attribute</td><td>999999</td><td>7</td><td></td></tr></table>",
       }) {
    EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
  }

  // With the flags at 0 the meaning reads None, and the row about shop sale is left out entirely
  // instead of saying that sale is allowed.
  const Item& plain = c.add(301, 51022, 1, {{0, 0}});
  std::string other;
  htmlWriter o(other);
  itemCatalogProperties(o, c.tables, ownedItem{.Type = 51022, .Template = 301, .Quality = 1}, plain);
  EXPECT_EQ(other.find("Shop sale"), std::string::npos);
  EXPECT_NE(other.find("<tr><td>flags</td><td>0</td><td>0</td><td>None</td></tr>"), std::string::npos) << other;
}

}  // namespace
}  // namespace qv
