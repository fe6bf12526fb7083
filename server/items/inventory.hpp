#pragma once
// The inventory model: one item instance (`ownedItem`) and a player's whole
// item state (`playerInventory`), with the invariants every stored inventory
// keeps (`validate`).
#include "database/item_records.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace qv {

struct gameContent;

struct ownedItem {
  std::uint32_t ID = 0;
  std::uint32_t Type = 0;
  std::uint32_t Template = 0;
  std::uint32_t Quality = 0;
  std::uint32_t Slot = 0;
  std::uint16_t Count = 0;
  std::uint32_t Ammo = 0;
  bool operator==(const ownedItem&) const = default;
};

// An item taken from a general inventory slot at death, reclaimable from AvailableAt.
struct reclaimItem {
  ownedItem Item;
  wallTime AvailableAt{};
  bool operator==(const reclaimItem&) const = default;
};

// Slots: equipment below 64, general inventory 64 to 93, bank 0 to 101,
// container contents 0 to 20.
inline constexpr std::uint32_t firstInventorySlot = 64;
inline constexpr std::uint32_t inventorySlotCount = 30;
inline constexpr std::uint32_t bankSlotCount = 102;
inline constexpr std::uint32_t containerSlotCount = 21;
inline constexpr std::uint32_t creditLimit = 1'000'000'000;
inline constexpr std::uint32_t tokenLimit = 2'147'483'647;

struct playerInventory {
  std::uint32_t LastID = 0;  // every item id it holds is at most this
  std::uint32_t Credits = 0;
  std::vector<ownedItem> Items;  // equipment and general inventory
  std::vector<ownedItem> Bank;
  std::vector<reclaimItem> Reclaim;
  std::map<std::uint32_t, std::vector<ownedItem>> Containers;  // container id to contents
  std::vector<std::uint32_t> LearnedNanos;
  std::array<std::uint32_t, 3> MapFlags{};
  std::uint32_t ClanTokens = 0;
  std::uint32_t SyndicateTokens = 0;
  bool operator==(const playerInventory&) const = default;
};

// The 30 general inventory labels "inventory_slot_1" … "inventory_slot_30", empty.
slotLabelMap emptyInventorySlots();

// The ammunition rule: a weapon that uses ammunition (`usesAmmo`) holds at
// most its clip (stat 212 at its quality); any other item holds none.
bool validAmmo(const gameContent& content, const ownedItem& item);

// Checks every invariant; the first that fails answers its fixed text.
error validate(const gameContent& content, const playerInventory& inventory);

}  // namespace qv
