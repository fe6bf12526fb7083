#include "item_rules/reclaim.hpp"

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
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"
#include "world/output.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

constexpr std::uint32_t reclaimLevel = 10;
constexpr std::uint32_t noDropFlag = 1u << 26;
constexpr std::uint32_t itemFlagsStat = 0;
constexpr std::size_t reclaimWindowLimit = 100;
constexpr std::size_t reclaimMessageLength = 36;
constexpr std::uint32_t reclaimOpenAction = 109;
constexpr std::uint32_t reclaimCloseAction = 110;
constexpr std::uint32_t reclaimWindowPage = 106;
constexpr std::uint32_t reclaimMoveMark = 111;
constexpr std::uint32_t reclaimListUnit = 1009;
constexpr float reclaimReachSquared = 25;

std::array<std::uint32_t, 9> messageWords(std::span<const std::uint8_t> message) {
  std::array<std::uint32_t, 9> w{};
  for (std::size_t i = 0; i < w.size(); ++i) w[i] = getU32(message, 4 * i);
  return w;
}

// The living character of the zone's current, ready client of the later
// layout; none when any of that fails.
character* reclaimingCharacter(server& zone, const std::shared_ptr<worldClient>& client) {
  if (!client->target || !client->ready || client->loading) return nullptr;
  const auto current = zone.clients.find(client->id);
  if (current == zone.clients.end() || current->second != client) return nullptr;
  const auto found = zone.characters.find(client->id);
  if (found == zone.characters.end() || !found->second || found->second->health == 0) return nullptr;
  return found->second.get();
}

std::vector<std::uint8_t> reclaimMoveEcho(std::uint32_t player, std::uint32_t position, std::uint32_t slot) {
  packetWriter w(20);
  for (std::uint32_t word : {reclaimWindowPage, position, characterIdentity, player, slot}) w.u32(word);
  return messagePacket(itemMoveMessage, characterIdentity, player, w.written());
}

std::vector<std::uint8_t> reclaimRefusal(std::uint32_t player, std::uint32_t position) {
  return characterActionPacket(player, {refuseSlotAction, reclaimWindowPage, position, 0, 0});
}

}  // namespace

void collectReclaim(server& zone, character& player, wallTime died) {
  if (player.npc || player.level < reclaimLevel || !player.inventory) return;
  const gameContent& content = gameTables(zone);
  playerInventory& inventory = *player.inventory;
  std::vector<ownedItem> kept;
  kept.reserve(inventory.Items.size());
  for (ownedItem& item : inventory.Items) {
    const auto flags = static_cast<std::uint32_t>(templateStat(content, item, itemFlagsStat));
    if (item.Slot < firstInventorySlot || (flags & noDropFlag) != 0) {
      kept.push_back(item);
    } else {
      inventory.Reclaim.push_back(reclaimItem{.Item = item, .AvailableAt = died + reclaimDelay});
    }
  }
  inventory.Items = std::move(kept);
}

bool nearReclaim(const server& zone, const worldClient& client) {
  const auto found = zone.characters.find(client.id);
  if (found == zone.characters.end() || !found->second) return false;
  const character& c = *found->second;
  const vec3 here = currentPosition(zone, c, zone.clock->wallNow());
  for (const auto& [id, terminal] : gameTables(zone).Insurance.Reclaim) {
    if (terminal.Playfield != c.playfield) continue;
    const float dx = here[0] - terminal.Position[0], dy = here[1] - terminal.Position[1],
                dz = here[2] - terminal.Position[2];
    if (dx * dx + dy * dy + dz * dz <= reclaimReachSquared) return true;
  }
  return false;
}

std::vector<std::uint8_t> reclaimInventoryPacket(const gameContent& content, const character& player,
                                                 std::span<const std::uint32_t> window) {
  static const std::vector<reclaimItem> none;
  const std::vector<reclaimItem>& reclaim = player.inventory ? player.inventory->Reclaim : none;
  packetWriter body(8 + 32 * window.size());
  std::size_t listed = 0;
  std::vector<std::uint32_t> entries;
  for (std::size_t position = 0; position < window.size(); ++position) {
    const std::uint32_t id = window[position];
    if (id == 0) continue;
    const auto entry = std::ranges::find(reclaim, id, [](const reclaimItem& r) { return r.Item.ID; });
    if (entry == reclaim.end()) continue;
    const ownedItem& item = entry->Item;
    const auto [low, high] = templateIDs(content, item);
    for (std::uint32_t word : {static_cast<std::uint32_t>(position), 0x30000u + item.Count, item.Type, item.ID, low,
                               high, item.Quality, 0u})
      entries.push_back(word);
    ++listed;
  }
  body.u32(static_cast<std::uint32_t>((listed + 1) * reclaimListUnit));
  for (std::uint32_t word : entries) body.u32(word);
  body.u32(player.id);
  return messagePacket(reclaimListMessage, characterIdentity, player.id, body.written());
}

error handleReclaim(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  if (message.size() != reclaimMessageLength) return error("invalid reclaim action length");
  character* c = reclaimingCharacter(zone, client);
  if (!c) return {};
  const auto w = messageWords(message);
  if (w[1] != characterIdentity || w[2] != client->id) return {};
  if (w[5] != 0 || w[6] != 0 || w[7] != 0 || w[8] != 0) return {};
  const wallTime now = zone.clock->wallNow();
  if (w[4] == reclaimOpenAction) {
    if (client->reclaimItems || !nearReclaim(zone, *client)) return {};
    std::vector<std::uint32_t> window;
    if (c->inventory) {
      for (const reclaimItem& entry : c->inventory->Reclaim) {
        if (window.size() == reclaimWindowLimit) break;
        if (entry.AvailableAt <= now) window.push_back(entry.Item.ID);
      }
    }
    client->reclaimItems = std::move(window);
    return send(*client, reclaimInventoryPacket(gameTables(zone), *c, *client->reclaimItems), now);
  }
  if (w[4] == reclaimCloseAction) {
    if (!client->reclaimItems) return {};
    client->reclaimItems.reset();
    return send(*client, characterActionPacket(client->id, {reclaimCloseAction, 0, 0, 0, 0}), now);
  }
  return {};
}

error takeReclaim(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  if (message.size() != reclaimMessageLength) return error("invalid reclaim move length");
  character* c = reclaimingCharacter(zone, client);
  if (!c) return {};
  const auto w = messageWords(message);
  if (w[1] != characterIdentity || w[6] != characterIdentity || w[2] != client->id || w[7] != client->id ||
      w[8] != reclaimMoveMark)
    return {};
  if (!client->reclaimItems || w[5] >= client->reclaimItems->size()) return {};
  const std::uint32_t position = w[5];
  const wallTime now = zone.clock->wallNow();

  if (!nearReclaim(zone, *client)) {
    client->reclaimItems.reset();
    return sendAll(*client,
                     {reclaimRefusal(client->id, position),
                      characterActionPacket(client->id, {reclaimCloseAction, 0, 0, 0, 0})},
                     now);
  }
  std::vector<std::uint32_t>& window = *client->reclaimItems;
  if (!c->inventory) c->inventory = box<playerInventory>::of();
  const std::vector<reclaimItem>& reclaim = c->inventory->Reclaim;
  const std::uint32_t id = window[position];
  const auto entry =
      id == 0 ? reclaim.end() : std::ranges::find(reclaim, id, [](const reclaimItem& r) { return r.Item.ID; });
  if (entry == reclaim.end()) {
    window[position] = 0;
    return sendAll(*client,
                     {reclaimRefusal(client->id, position), reclaimInventoryPacket(gameTables(zone), *c, window)},
                     now);
  }
  if (entry->AvailableAt > now) return {};

  const std::vector<ownedItem>& items = c->inventory->Items;
  std::uint32_t freeSlot = 0;
  for (std::uint32_t slot = firstInventorySlot; slot < firstInventorySlot + inventorySlotCount; ++slot) {
    if (std::ranges::none_of(items, [&](const ownedItem& i) { return i.Slot == slot; })) {
      freeSlot = slot;
      break;
    }
  }
  if (freeSlot == 0 || client->equipment || client->trade)
    return send(*client, reclaimRefusal(client->id, position), now);

  playerInventory next = *c->inventory;
  const auto index = static_cast<std::ptrdiff_t>(entry - reclaim.begin());
  ownedItem taken = next.Reclaim[static_cast<std::size_t>(index)].Item;
  taken.Slot = freeSlot;
  next.Reclaim.erase(next.Reclaim.begin() + index);
  next.Items.push_back(taken);
  if (error err = saveInventory(zone, *c, std::move(next))) return err;
  window[position] = 0;
  return send(*client, reclaimMoveEcho(client->id, position, freeSlot), now);
}

}  // namespace qv
