#include "session/inventory_edit.hpp"
#include "protocol/message_types.hpp"

#include "database/item_records.hpp"
#include "item_rules/description_packets.hpp"
#include "items/inventory.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "world/character_record.hpp"
#include "world/combat_outbox.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace qv {

namespace {
constexpr std::uint32_t inventoryPage = 104;

bool inInventorySlot(const ownedItem& item) { return item.Slot >= firstInventorySlot; }

bool holds(const std::vector<ownedItem>& items, const ownedItem& item) {
  return std::ranges::find(items, item) != items.end();
}

// Equipment (below slot 64) and portable containers in inventory slots must
// be in both lists unchanged.
bool keepsFixedItems(const gameContent& content, const std::vector<ownedItem>& from, const std::vector<ownedItem>& to) {
  for (const ownedItem& item : from) {
    const bool fixed = item.Slot < firstInventorySlot || isPortableContainer(content, item.Type, item.Template);
    if (fixed && !holds(to, item)) return false;
  }
  return true;
}

sharedPacket emptySlotPacket(std::uint32_t player, std::uint32_t slot) {
  std::array<std::uint8_t, 20> body{};
  const std::array<std::uint32_t, 5> words{emptySlotAction, inventoryPage, slot, 0, 0};
  for (std::size_t i = 0; i < words.size(); ++i) putU32(body, 4 * i, words[i]);
  return sharePacket(messagePacket(characterActionMessage, characterIdentity, player, body));
}

// The echo of a move between two general inventory slots, in the layout of
// the client's own move message (source page and slot, destination identity
// and slot).
sharedPacket inventoryMoveEcho(std::uint32_t player, std::uint32_t source, std::uint32_t destination) {
  std::array<std::uint8_t, 20> body{};
  const std::array<std::uint32_t, 5> words{inventoryPage, source, characterIdentity, player, destination};
  for (std::size_t i = 0; i < words.size(); ++i) putU32(body, 4 * i, words[i]);
  return sharePacket(messagePacket(itemMoveMessage, characterIdentity, player, body));
}

}  // namespace

bool liveInventoryEdit(const server& zone, const character& live, const character& edited) {
  if (const auto it = zone.clients.find(live.id); it != zone.clients.end() && it->second) {
    const worldClient& client = *it->second;
    if (!client.ready || client.loading || client.equipment || client.shop || client.trade) return false;
  }
  const statContent& tables = *zone.statTables;
  if (profile(tables, live) != profile(tables, edited) || vitals(live) != vitals(edited) ||
      currentPosition(live) != currentPosition(edited)) {
    return false;
  }
  const playerInventory empty;
  const playerInventory& a = live.inventory ? *live.inventory : empty;
  const playerInventory& b = edited.inventory ? *edited.inventory : empty;
  if (a.Credits != b.Credits || a.MapFlags != b.MapFlags || a.ClanTokens != b.ClanTokens ||
      a.SyndicateTokens != b.SyndicateTokens || a.Bank != b.Bank || a.Reclaim != b.Reclaim ||
      a.LearnedNanos != b.LearnedNanos || a.Containers != b.Containers) {
    return false;
  }
  const gameContent& content = gameTables(zone);
  return keepsFixedItems(content, a.Items, b.Items) && keepsFixedItems(content, b.Items, a.Items);
}

void applyInventoryEdit(server& zone, character& live, const character& edited) {
  const std::vector<ownedItem> before = live.inventory ? live.inventory->Items : std::vector<ownedItem>{};
  live.inventory = edited.inventory;
  live.savedProfile = edited.savedProfile;
  live.savedPosition = edited.savedPosition;
  live.savedVitals = edited.savedVitals;
  const auto found = zone.clients.find(live.id);
  if (found == zone.clients.end() || !found->second) return;
  const std::shared_ptr<worldClient>& client = found->second;
  const std::vector<ownedItem> after = live.inventory ? live.inventory->Items : std::vector<ownedItem>{};

  combatOutbox outbox;
  std::set<std::uint32_t> occupied;
  for (const ownedItem& item : before) {
    if (!inInventorySlot(item)) continue;
    if (holds(after, item)) {
      occupied.insert(item.Slot);
      continue;
    }
    queuePacket(outbox, client, emptySlotPacket(live.id, item.Slot));
    if (item.Type == weaponIdentity) {
      queuePacket(outbox, client, sharePacket(messagePacket(removalMessage, weaponIdentity, item.ID)));
    }
  }
  std::vector<ownedItem> added;
  for (const ownedItem& item : after) {
    if (inInventorySlot(item) && !holds(before, item)) added.push_back(item);
  }
  std::ranges::stable_sort(added, {}, &ownedItem::Slot);
  for (const ownedItem& item : added) {
    queuePacket(outbox, client, sharePacket(inventoryAdditionPacket(zone, live, item)));
    // The client files an addition in its lowest free slot.
    std::uint32_t filed = firstInventorySlot;
    while (occupied.contains(filed)) ++filed;
    if (filed != item.Slot) queuePacket(outbox, client, inventoryMoveEcho(live.id, filed, item.Slot));
    occupied.insert(item.Slot);
  }
  sendCombatUpdates(zone, outbox);
}

}  // namespace qv
