#pragma once
// The item a use message names by an index into its list (a backpack's
// contents for kind 107, `Items` otherwise), shared by the features that use
// an item up: token and map uploads, resource kits. Zone task only.
#include "gamedata/types.hpp"
#include "items/inventory.hpp"
#include "world/state.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qv {

struct usedItem {
  std::uint32_t backpack = 0;  // the backpack's item id; 0 for `Items`
  ownedItem item;
};

// The entry at `index` of the list the message names; none when the handle
// names no backpack or the index lies outside the list.
std::optional<usedItem> usedItemAt(const worldClient& client, const playerInventory& inventory,
                                   std::span<const std::uint8_t> message, std::size_t index);

// Whether a used item lies where it may be used up: in a backpack, or in a
// general inventory slot (64 to 93).
bool usableFromPlace(const usedItem& used);

// The section shape of items that are used up for a counter (tokens, maps):
// every section is either of type 22 with actions, each of type 3, or of
// type 2 and subtype 0 with functions.
bool uploadSectionsShaped(const Item& record);

// Takes one of the used item from `inventory` (the whole entry when
// `whole` or when it was the last); a backpack left empty loses its entry.
void takeUsedItem(playerInventory& inventory, const usedItem& used, bool whole);

}  // namespace qv
