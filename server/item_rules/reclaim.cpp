/*
 * Moves droppable items into a reclaim list at death, shows that list at a terminal and puts
 * chosen items back into free inventory slots. Opening takes a snapshot of item IDs into
 * `client->reclaimItems`, and the client later names an item by its position there. Positions must
 * therefore stay fixed while the window is open: a taken or vanished entry becomes 0 and is never
 * erased. Taking an item needs an open window, and the new inventory is saved before the window
 * entry is cleared.
 */
#include "item_rules/reclaim.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "gamedata/load.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/item_routes.hpp"
#include "items/inventory.hpp"
#include "items/item_templates.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/packet_reader.hpp"
#include "stats/stat_ids.hpp"
#include "world/output.hpp"
#include "world/acting_player.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace qv {

namespace {

constexpr std::uint16_t reclaimLevel = 10;
constexpr auto reclaimDelay = std::chrono::seconds(75);
constexpr std::uint32_t reclaimPageCode = 106;
constexpr std::uint32_t anyFreeSlotCode = 111;
// Counts listed entries, so items past the first 100 available ones show up at a later opening,
// once earlier ones are taken.
constexpr std::size_t reclaimWindowLimit = 100;
constexpr std::uint32_t reclaimListUnit = 1009;
// The square of 5, compared with a squared distance to spare the root: offsets of 3, 4 and 0 give
// 9 + 16 = 25, which is still in reach.
constexpr float reclaimReachSquared = 25;

// Who may use the reclaim window now.
constexpr requiredState reclaimUser = requiredState::layout | requiredState::ready | requiredState::alive;

}  // namespace

// Splits the item list in two: slots below `firstInventorySlot` and NoDrop items are kept, the
// rest is appended to the reclaim list with its old slot number, which `takeReclaim` later
// replaces.
void collectReclaim(server& zone, character& player, wallTime death) {
  if (player.level < reclaimLevel || !player.inventory) return;
  const gameContent& content = gameTables(zone);
  playerInventory& inv = *player.inventory;
  std::vector<ownedItem> kept;
  for (const ownedItem& item : inv.Items) {
    const auto flags = static_cast<std::uint32_t>(recordStat(templateDefinition(content, item), flagsStat));
    if (item.Slot < firstInventorySlot || (flags & itemNoDropFlag) != 0) {
      kept.push_back(item);
      continue;
    }
    inv.Reclaim.push_back(reclaimItem{.Item = item, .AvailableAt = death + reclaimDelay});
  }
  // Replaced after the loop, because the loop is still reading `inv.Items`.
  inv.Items = std::move(kept);
}

bool nearReclaim(const server& zone, const worldClient& client) {
  auto found = zone.characters.find(client.id);
  if (found == zone.characters.end() || !found->second) return false;
  const character& c = *found->second;
  const vec3 at = currentPosition(zone, c, zone.clock->wallNow());
  return std::ranges::any_of(gameTables(zone).Insurance.Reclaim, [&](const auto& terminal) {
    const TerminalLocation& t = terminal.second;
    const float dx = at[0] - t.Position[0], dy = at[1] - t.Position[1], dz = at[2] - t.Position[2];
    // The playfield must match too, as equal coordinates on another playfield mean nothing.
    return t.Playfield == c.playfield && dx * dx + dy * dy + dz * dz <= reclaimReachSquared;
  });
}

std::vector<std::uint8_t> reclaimInventoryPacket(const server& zone, const character& c,
                                                 std::span<const std::uint32_t> window) {
  const gameContent& content = gameTables(zone);
  // Eight words of four bytes for each entry. The entries get their own writer because the count
  // that precedes them is known just after the loop.
  packetWriter entries(32 * window.size());
  std::uint32_t listed = 0;
  for (std::size_t position = 0; position < window.size(); ++position) {
    if (window[position] == 0 || !c.inventory) continue;
    const auto& reclaim = c.inventory->Reclaim;
    const auto entry = std::ranges::find(reclaim, window[position], [](const reclaimItem& r) { return r.Item.ID; });
    if (entry == reclaim.end()) continue;
    const ownedItem& item = entry->Item;
    const auto [low, high] = templateIDs(content, item);
    // The position in the window is sent, not a running number: a window of 7, 0, 9 lists
    // positions 0 and 2, so what the client sends back still fits the vector.
    for (std::uint32_t word :
         {static_cast<std::uint32_t>(position), 0x30000u + item.Count, item.Type, item.ID, low, high, item.Quality, 0u})
      entries.u32(word);
    ++listed;
  }
  packetWriter w(8 + entries.size());
  // The count goes out as one more than the entries, times 1009: none gives 1009, two give 3027.
  w.u32((listed + 1) * reclaimListUnit);
  w.bytes(entries.written());
  w.u32(c.id);
  return messagePacket(reclaimListMessage, characterIdentity, c.id, w.written());
}

error handleReclaim(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  const auto c = actingPlayer(zone, client, reclaimUser);
  if (!c || message.size() < 36) return {};
  if (getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id) return {};
  // The four words after the action, at 20, 24, 28 and 32, must be zero or the message is ignored.
  for (std::size_t at = 20; at < 36; at += 4)
    if (getU32(message, at) != 0) return {};
  const wallTime now = zone.clock->wallNow();
  const std::uint32_t action = getU32(message, 16);
  if (action == reclaimOpenAction) {
    // A second open while a window exists is ignored, which keeps the positions the client already
    // knows.
    if (client->reclaimItems || !nearReclaim(zone, *client)) return {};
    std::vector<std::uint32_t> window;
    // Without an inventory the window still opens, with an empty list. Items that become available
    // later are not added to an open window.
    if (c->inventory)
      for (const reclaimItem& entry : c->inventory->Reclaim) {
        if (window.size() == reclaimWindowLimit) break;
        if (entry.AvailableAt <= now) window.push_back(entry.Item.ID);
      }
    client->reclaimItems = std::move(window);
    return send(*client, reclaimInventoryPacket(zone, *c, *client->reclaimItems), now);
  }
  // Closing does not ask for a terminal nearby, so a player who walked away can still close.
  if (action == reclaimCloseAction && client->reclaimItems) {
    client->reclaimItems.reset();
    return send(*client, characterActionPacket(client->id, {reclaimCloseAction, 0, 0, 0, 0}), now);
  }
  return {};
}

error takeReclaim(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  const auto c = actingPlayer(zone, client, reclaimUser);
  if (!c || message.size() < 36) return {};
  std::array<std::uint32_t, 9> w{};
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = getU32(message, 4 * i);
  // Word 5 is the position in the window and is checked against its size here, before it is used
  // as an index below.
  if (w[1] != characterIdentity || w[6] != characterIdentity || w[2] != client->id || w[7] != client->id ||
      w[8] != anyFreeSlotCode || !client->reclaimItems || w[5] >= client->reclaimItems->size())
    return {};
  const std::uint32_t position = w[5];
  const wallTime now = zone.clock->wallNow();
  const auto refusal = characterActionPacket(client->id, {refuseSlotAction, reclaimPageCode, position, 0, 0});
  // Out of reach, the window ends on both sides: the client gets the refusal and the close.
  if (!nearReclaim(zone, *client)) {
    client->reclaimItems.reset();
    return sendAll(*client, {refusal, characterActionPacket(client->id, {reclaimCloseAction, 0, 0, 0, 0})}, now);
  }
  std::vector<std::uint32_t>& window = *client->reclaimItems;
  if (!c->inventory) c->inventory = box<playerInventory>::of();
  const auto& reclaim = c->inventory->Reclaim;
  // 0 marks a taken entry, so it is never searched for as an item ID.
  const auto entry = window[position] == 0
                         ? reclaim.end()
                         : std::ranges::find(reclaim, window[position], [](const reclaimItem& r) { return r.Item.ID; });
  // The item is gone from the reclaim list; clearing the entry and sending the list again brings
  // the client's view up to date.
  if (entry == reclaim.end()) {
    window[position] = 0;
    return sendAll(*client, {refusal, reclaimInventoryPacket(zone, *c, window)}, now);
  }
  if (entry->AvailableAt > now) return {};
  std::optional<std::uint32_t> free;
  // Finds the lowest free slot: with the first two occupied, the third is chosen.
  for (std::uint32_t slot = firstInventorySlot; slot < firstInventorySlot + inventorySlotCount && !free; ++slot)
    if (std::ranges::none_of(c->inventory->Items, [&](const ownedItem& i) { return i.Slot == slot; })) free = slot;
  // The window entry stays as it is, so the player can try again after making room or ending the
  // trade or equipment move.
  if (!free || client->equipment || client->trade) return send(*client, refusal, now);

  // Works on a copy, so a failed save leaves the character and the window untouched.
  playerInventory next = *c->inventory;
  // `entry` belongs to the old list; its index is carried over to find the same item in the copy.
  const std::size_t at = static_cast<std::size_t>(entry - reclaim.begin());
  ownedItem taken = next.Reclaim[at].Item;
  taken.Slot = *free;
  next.Reclaim.erase(next.Reclaim.begin() + static_cast<std::ptrdiff_t>(at));
  next.Items.push_back(taken);
  if (error err = saveInventory(zone, *c, std::move(next))) return err;
  window[position] = 0;
  std::vector<std::uint8_t> echo(message.begin() + 16, message.begin() + 36);
  // The echo is words 4 to 8 of the request. Its last word asked for any free slot and now names
  // the slot really used.
  putU32(echo, 16, *free);
  return send(*client, messagePacket(itemMoveMessage, characterIdentity, client->id, echo), now);
}

void closeReclaimWindow(worldClient& client) { client.reclaimItems.reset(); }

// Zeroes entries in place; erasing them would shift the later positions the client refers to.
void forgetReclaimItems(worldClient& client, const std::set<std::uint32_t>& items) {
  if (!client.reclaimItems) return;
  for (std::uint32_t& entry : *client.reclaimItems)
    if (items.contains(entry)) entry = 0;
}

}  // namespace qv
