#pragma once
// The world's item state read at start: `readItems` makes a raw image of the
// database (and the whole world's placement map) with each player's items by
// slot number, no slot labels; `loadItems` checks it with the same rules as
// every item write and installs it in the loading `server` and its players.
#include "world/item_store.hpp"
#include "world/state.hpp"

namespace qv {

// The stored item state as read, before its checks. A player's items carry
// their stored slot numbers (equipment and general inventory in Items, the
// bank, reclaim entries; each list in item id order) and its containers'
// contents; a container's record also lists its contents by label, as the
// live records do.
struct storedItems {
  std::uint32_t LastID = 0;  // the world's last item id
  std::map<std::uint32_t, itemRecord> Items;
  std::map<std::uint32_t, playerInventory> Players;
  std::map<std::uint32_t, std::vector<ownedItem>> Contents;  // container id to contents, in row order
  std::map<std::uint32_t, std::vector<ownedItem>> Corpses;   // NPC id to loot; Slot is the corpse slot
  std::map<std::uint32_t, worldItem> WorldItems;
  std::map<std::uint32_t, bool> DepletedResources;
};

// `readItems`: six queries over the database handle, routing each stored
// location into its map. Replaces `s.itemPlacements` with every stored
// placement, also when it then fails. Fails with "unknown depleted resource
// %d", "item %d has unknown world resource %d", "item %d belongs to unknown
// corpse %d", "item %d lies in backpack %d, which is not a portable
// container", "player %d: slot %s references unknown item %d" (and the
// reclaim's and a backpack's kin), or a read or time parse error.
result<storedItems> readItems(server& s);

// The checks every item write makes, over the image read at start: each
// player's inventory (`validate`, and an equipment slot without a label:
// "player %d: unknown character slot \"\""), every item assigned once, the
// item instances, container contents, world items, corpses and depletions.
error validate(const gameContent& content, const storedItems& stored);

// `loadItems`: reads, validates and installs the stored item state; players
// of the store must be loaded player characters ("inventory belongs to
// unknown player %d").
error loadItems(server& s);

}  // namespace qv
