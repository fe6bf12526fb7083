#pragma once
// A zone over a fresh world database with a few item templates (a backpack,
// a stackable, a plain item) and helpers that build inventories and players.
#include "world/character_stats.hpp"
#include "world/item_store.hpp"
#include "item_templates.hpp"
#include "zone_fixture.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace qv {

class itemTest : public zoneTest {
 protected:
  void SetUp() override {
    zoneTest::SetUp();
    addTemplate(backpackTemplate, 51017, 0x9);
    addTemplate(stackTemplate, 51005, 0x200);
    addPlainTemplate(content);
  }
  void addTemplate(std::uint32_t id, std::uint32_t kind, std::uint32_t can) { addItemTemplate(content, id, kind, can); }
  std::map<std::uint32_t, itemRecord> recordsOf(const playerInventory& inv) {
    std::map<std::uint32_t, itemRecord> records;
    for (const auto& item : allItems(inv)) {
      auto contents = inv.Containers.find(item.ID);
      records[item.ID] =
          recordItem(content, item, contents == inv.Containers.end() ? std::vector<ownedItem>{} : contents->second);
    }
    return records;
  }
  // A stored player of the zone holding `inv`, with the zone's records and
  // placements as the database holds them.
  std::shared_ptr<character> addPlayer(std::uint32_t id, const playerInventory& inv) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->name = "Player " + std::to_string(id);
    c->playfield = 950;
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 1;
    c->profession = 1;
    c->stats = defaultCharacterStats(*zone->statTables, 1);
    c->health = maximumHealth(*zone->statTables, *c);
    c->savedProfile.ID = id;
    c->inventory = box<playerInventory>::of(inv);
    zone->characters[id] = c;
    for (auto& [item, r] : recordsOf(inv)) zone->items[item] = r;
    const auto place = [&](std::uint32_t item, std::uint32_t itemPlacement::*owner, std::uint32_t by,
                           std::uint32_t slot) {
      itemPlacement p;
      p.*owner = by;
      p.Slot = slot;
      zone->itemPlacements[item] = p;
    };
    for (const auto& item : inv.Items) place(item.ID, &itemPlacement::Player, id, item.Slot);
    for (const auto& item : inv.Bank) place(item.ID, &itemPlacement::Bank, id, item.Slot);
    for (const auto& [container, contents] : inv.Containers)
      for (const auto& item : contents) place(item.ID, &itemPlacement::Backpack, container, item.Slot);
    zone->nextItem = std::max(zone->nextItem, inv.LastID);
    return c;
  }
  // The player's inventory: a backpack (1) in the first general slot holding
  // a stack (2), a plain item worn in slot 1 (3) and one in the bank (4).
  playerInventory sample() {
    playerInventory inv;
    inv.LastID = 10;
    inv.Credits = 250;
    inv.Items = {backpack(1, 64), plain(3, 1)};
    inv.Containers[1] = {stack(2, 4, 5)};
    inv.Bank = {plain(4, 101)};
    return inv;
  }
};

}  // namespace qv
