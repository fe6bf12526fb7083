// The places offered to an item and the tables of what a character carries.
#include "console/inventory_tables.hpp"

#include "items/inventory.hpp"
#include "world/item_store.hpp"

#include "../items/gear_content.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using gear::item;

// Templates: a belt that opens two deck slots, a deck item for slots 9 to 14,
// two portable containers, and an icon-less, nameless gadget.
constexpr std::uint32_t beltTemplate = 30, deckTemplate = 31, satchelTemplate = 51, packTemplate = 52,
                        blankTemplate = 60;

// Checks where the console may put an item and how it shows what a character carries. The fixture
// registers a few templates and offers builders for lists of places; the first test compares these
// lists with controlItemSlots(), the second looks for pieces of the HTML that inventoryTables()
// writes. A place is a pair: 0 and a slot for the character's own slots, or a container item's ID
// and a position inside it.
struct inventoryTablesTest : ::testing::Test {
  gear::content c;
  // Bound to the content above, so it must be declared after c; templates added in the constructor
  // are visible through it.
  const gameContent& t = c.tables;

  inventoryTablesTest() {
    using gear::wear, gear::wearSection;
    // Value 298 is a set of bits, one for each slot the item fits: 128 is bit 7, the slot where
    // the tests wear the belt. Value 79 is the icon number found again in the image address.
    c.add(beltTemplate, 51022, 10, {{30, 5}, {76, 1}, {298, 128}, {79, 9001}}, {wearSection({wear(45, 2)})}).Name =
        sharedText("Signal <Belt>");
    // 32256 is 512 + 1024 + 2048 + 4096 + 8192 + 16384, that is bits 9 to 14.
    c.add(deckTemplate, 51022, 10, {{30, 5}, {76, 1}, {298, 32256}}, {wearSection({wear(181, 2)})}).Name =
        sharedText("Deck");
    c.add(satchelTemplate, 51017, 1, {{30, 9}, {79, 9006}}).Name = sharedText("Satchel");
    c.add(packTemplate, 51017, 1, {{30, 9}}).Name = sharedText("Pack");
    // An icon number of 0 and a name of blanks only: the tables must show the placeholder icon and
    // the text (empty).
    c.add(blankTemplate, 51022, 1, {{30, 1}, {79, 0}}).Name = sharedText("   ");
  }

  static std::vector<controlItemSlot> ownSlots(std::initializer_list<std::uint32_t> slots) {
    std::vector<controlItemSlot> out;
    for (std::uint32_t s : slots) out.push_back({0, s});
    return out;
  }
  static std::vector<controlItemSlot> inventoryPlaces(std::set<std::uint32_t> taken = {}) {
    std::vector<controlItemSlot> out;
    // The carried inventory is slots 64 to 93, 30 in all.
    for (std::uint32_t s = 64; s <= 93; ++s) {
      if (!taken.contains(s)) out.push_back({0, s});
    }
    return out;
  }
  static std::vector<controlItemSlot> containerPlaces(std::uint32_t bag, std::set<std::uint32_t> taken = {}) {
    std::vector<controlItemSlot> out;
    // A container has 21 positions, counted from 0.
    for (std::uint32_t p = 0; p <= 20; ++p) {
      if (!taken.contains(p)) out.push_back({bag, p});
    }
    return out;
  }
  template <typename... L>
  static std::vector<controlItemSlot> joined(const L&... lists) {
    // The lists are appended in the order given, which matters because the comparison includes the
    // order of the places.
    std::vector<controlItemSlot> out;
    (out.insert(out.end(), lists.begin(), lists.end()), ...);
    return out;
  }
};

TEST_F(inventoryTablesTest, PlacesFollowTheBeltTheSlotsAndTheContainers) {
  playerInventory worn;
  // The satchel itself sits in slot 64, so that slot is missing from the expected places.
  worn.Items = {item(1, 51022, beltTemplate, 10, 7), item(2, 51017, satchelTemplate, 1, 64)};
  // Contents are stored under the ID of the container item: the gadget lies at position 4 of
  // satchel 2.
  worn.Containers[2] = {item(3, 51022, blankTemplate, 1, 4)};
  // Pack 4 is a container and offers all its positions even from the bank; gadget 5 is none and
  // offers nothing.
  worn.Bank = {item(4, 51017, packTemplate, 1, 0), item(5, 51022, blankTemplate, 1, 1)};

  playerInventory deckTaken = worn;
  deckTaken.Items.push_back(item(6, 51022, deckTemplate, 10, 9));

  playerInventory beltless;
  // The satchel has no entry in Containers here, which counts as empty, so all 21 positions are
  // offered.
  beltless.Items = {item(2, 51017, satchelTemplate, 1, 64)};

  // The item to be placed names slot 80 but is not in the inventories, so 80 remains among the
  // free slots.
  const ownedItem deck = item(10, 51022, deckTemplate, 10, 80);
  const ownedItem container = item(11, 51017, packTemplate, 1, 80);
  struct placesCase {
    const char* what;
    ownedItem item;
    const playerInventory& inventory;
    std::vector<controlItemSlot> places;
  };
  // The deck item fits slots 9 to 14, but the belt opens only two of them, so 11 to 14 are not
  // offered.
  const placesCase cases[] = {
      {"a belt of 2 opens deck slots 9 and 10; carried and banked containers offer their free places", deck, worn,
       joined(ownSlots({9, 10}), inventoryPlaces({64}), containerPlaces(2, {4}), containerPlaces(4))},
      {"a taken deck slot is not offered", deck, deckTaken,
       joined(ownSlots({10}), inventoryPlaces({64}), containerPlaces(2, {4}), containerPlaces(4))},
      {"without a belt no deck slot", deck, beltless, joined(inventoryPlaces({64}), containerPlaces(2))},
      {"a container goes only into the character's own slots", container, worn, inventoryPlaces({64})},
  };
  for (const placesCase& pc : cases) {
    EXPECT_EQ(controlItemSlots(t, pc.item, pc.inventory), pc.places) << pc.what;
  }
}

TEST_F(inventoryTablesTest, TablesListEveryPlaceWithIconsNamesAndContainers) {
  playerInventory inv;
  // Labels count from 1 while slots count from their section's start: slot 65 is 65 - 64 + 1,
  // inventory_slot_2, and slot 64 stays empty as inventory_slot_1.
  inv.Items = {item(1, 51022, beltTemplate, 10, 7), item(2, 51017, satchelTemplate, 1, 65)};
  inv.Containers[2] = {item(3, 51022, blankTemplate, 1, 20)};
  inv.Reclaim = {{item(8, 51022, blankTemplate, 1, 70), {}}};
  std::map<std::uint32_t, itemRecord> records;
  for (const ownedItem& i : allItems(inv)) {
    // An item without contents of its own is recorded with an empty list.
    const auto contents = inv.Containers.find(i.ID);
    records[i.ID] = recordItem(t, i, contents == inv.Containers.end() ? std::vector<ownedItem>{} : contents->second);
  }
  // Set after the loop, so item 99 has no record. Its slot 101 is the last of the bank and appears
  // as slot_102.
  inv.Bank = {item(99, 51022, blankTemplate, 1, 101)};  // no record: shown as unknown

  std::string html;
  htmlWriter w(html);
  inventoryTables(w, t, inv, records);
  for (const std::string_view part : {
           "<h2 "
           "id='inventory'>Inventory</h2><table><tr><th>Slot</th><th>Icon</th><th>Item</th></"
           "tr><tr><td>inventory_slot_1</td>"
           "<td></td><td>Empty</td></tr><tr><td>inventory_slot_2</td><td><img class='item-icon' "
           "src='admin/item-icons/9006' width='32' height='32' alt='' loading='lazy'></td><td><a "
           "href='admin/items/2'>Satchel (ID 2)</a></td></tr>",
           "<tr><td>weapons_belt</td><td><img class='item-icon' src='admin/item-icons/9001' width='32' height='32' "
           "alt='' loading='lazy'></td><td><a href='admin/items/1'>Signal &lt;Belt&gt; (ID 1)</a></td></tr>",
           "<h2 id='bank'>Bank</h2><table><tr><th>Slot</th><th>Icon</th><th>Item</th></tr><tr><td>slot_1</td>",
           "<tr><td>slot_102</td><td></td><td><a href='admin/items/99'>Unknown template (ID 99)</a></td></tr></table>",
           "<h2 id='reclaim'>Reclaim</h2><table><tr><th>Original "
           "slot</th><th>Icon</th><th>Item</th></tr><tr><td>inventory_slot_7"
           "</td><td><span class='item-icon' title='No item icon available'></span></td><td><a href='admin/items/8'>"
           "(empty) (ID 8)</a></td></tr></table>",
           "<h2>Container <a href='admin/items/2'><img class='item-icon' src='admin/item-icons/9006' width='32' "
           "height='32' alt='' loading='lazy'>Satchel (ID 2)</a></h2><table>",
           "<tr><td>slot_21</td><td><span class='item-icon' title='No item icon available'></span></td><td><a "
           "href='admin/items/3'>(empty) (ID 3)</a></td></tr></table>",
       }) {
    EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
  }
  // Counts the rows from a heading to the end of its table. Header rows use th cells and are not
  // counted, and a missing heading gives 0.
  const auto rows = [&html](std::string_view heading) {
    const auto from = html.find(heading);
    const auto to = html.find("</table>", from);
    std::size_t n = 0;
    for (auto at = html.find("<tr><td>", from); at < to; at = html.find("<tr><td>", at + 1)) ++n;
    return n;
  };
  // The counts cover empty places too: 30 inventory slots whatever is in them, and 21 positions
  // for a container holding one item.
  EXPECT_EQ(rows("<h2 id='inventory'>Inventory</h2>"), 30u);
  EXPECT_EQ(rows("<h2 id='equipment'>Equipment</h2>"), 43u);
  EXPECT_EQ(rows("<h2 id='bank'>Bank</h2>"), 102u);
  EXPECT_EQ(rows("<h2>Container"), 21u);

  std::string plain;
  htmlWriter p(plain);
  // With nothing to reclaim and no container, those sections are left out altogether, headings
  // included.
  inventoryTables(p, t, playerInventory{}, {});
  EXPECT_EQ(plain.find("Reclaim"), std::string::npos);
  EXPECT_EQ(plain.find("Container"), std::string::npos);
}

}  // namespace
}  // namespace qv
