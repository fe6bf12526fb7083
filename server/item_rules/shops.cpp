/*
 * Finds the shop behind an ID, decides whether a client may use it, and opens and closes the
 * session kept in client.shop. A use message passes through handleShopUse, shopMachine and
 * canUseShop to startShop, which stores the stock and tells the client about it. shopMachine and
 * canUseShop change nothing, so the trade handlers repeat them before acting. Sessions end in
 * finishShop, which abortShop calls after giving the offers back.
 */
#include "item_rules/shops.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"

#include "gamedata/load.hpp"
#include "item_rules/equipment_rules.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/inventory_messages.hpp"
#include "item_rules/sessions.hpp"
#include "item_rules/trade_items.hpp"
#include "item_rules/use_message.hpp"
#include "items/item_templates.hpp"
#include "items/requirements.hpp"
#include "items/shop_catalog.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"
#include "session/world_items.hpp"
#include "world/output.hpp"
#include "world/acting_player.hpp"

#include <algorithm>
#include <chrono>

namespace qv {

namespace {

constexpr std::uint32_t shopUseBit = 8;
// Sent with the opening trade message; purchase messages must carry the same number in their
// second identity, so it has to agree with shopStockIdentity in shop_trade.cpp.
constexpr std::uint32_t stockIdentity = 111;
// Fixed words of the format after the machine's item body.
constexpr std::uint32_t shopMachineTail[] = {2, 0, 1009, 3};
// Follows the machine's name in the feedback text when the catalog returns no stock.
constexpr std::string_view noPurchases =
    ": Purchases are not yet supported in this alpha. You can still sell items here.";

}  // namespace

// Writes the entries in stock order, three words each. A purchase names its entry by index into
// the session's stock, so both must keep the same order.
std::vector<std::uint8_t> shopStockPacket(const gameContent& content, std::uint32_t machine,
                                          const std::vector<ShopItem>& stock) {
  packetWriter w(4 + 12 * stock.size());
  // The leading word encodes the entry count: 3 entries give (3 + 1) * 1009 = 4036, in a body of 4
  // + 12 * 3 = 40 bytes.
  w.u32(static_cast<std::uint32_t>((stock.size() + 1) * 1009));
  for (const ShopItem& entry : stock) {
    const Item* record = content.item(entry.Template);
    const ownedItem item{
        .Type = record ? record->HeaderWords[0] : 0, .Template = entry.Template, .Quality = entry.Quality};
    const auto [low, high] = templateIDs(content, item);
    w.u32(low);
    w.u32(high);
    w.u32(entry.Quality);
  }
  return messagePacket(shopStockMessage, shopIdentity, machine, w.written());
}

std::vector<std::uint8_t> shopMachinePacket(const server& zone, std::uint32_t id, const ShopMachine& machine) {
  statPairs stats;
  stats.reserve(machine.Stats.size());
  for (const auto& [stat, value] : machine.Stats) stats.emplace_back(stat, value);
  auto body =
      simpleItemBody(gameTables(zone), machine.Template, machine.Playfield, stats, machine.Position, machine.Rotation);
  // Four words of 4 bytes fill the 16 bytes reserved, and they must come after the item body.
  packetWriter tail(16);
  for (std::uint32_t word : shopMachineTail) tail.u32(word);
  const auto words = tail.written();
  body.insert(body.end(), words.begin(), words.end());
  return messagePacket(shopMachineMessage, shopIdentity, id, body);
}

std::uint32_t openShopMachine(const worldClient& client) { return client.shop ? client.shop->machine : 0; }

// Placed machines are looked up first, then vendors. A vendor counts only while alive, listed in
// client.npcs and in a group with a shop template. The result for a vendor is made on the spot
// from its current position and playfield, so a later range check follows it if it moves.
std::optional<ShopMachine> shopMachine(const server& zone, const worldClient& client, std::uint32_t id) {
  const gameContent& content = gameTables(zone);
  if (auto machine = content.ShopMachines.find(id); machine != content.ShopMachines.end()) return machine->second;
  auto found = zone.characters.find(id);
  if (found == zone.characters.end() || !found->second) return std::nullopt;
  const character& npc = *found->second;
  if (!npc.npc || npc.health == 0 || !client.npcs.contains(id)) return std::nullopt;
  auto group = content.NPCGroups.find(npc.npcDefinitionID);
  if (group == content.NPCGroups.end() || !group->second || group->second->ShopTemplate == 0) return std::nullopt;
  return ShopMachine{.Template = group->second->ShopTemplate,
                     .Playfield = npc.playfield,
                     .Position = npc.position,
                     .Rotation = npc.rotation,
                     .Stats = {{meshStat, 0}}};
}

// Refuses while the client has client.equipment or client.trade set, then checks playfield,
// distance, the template's use flag and its use requirements.
bool canUseShop(const server& zone, const worldClient& client, const ShopMachine& machine) {
  const auto found = actingPlayer(zone, client, requiredState::layout | requiredState::ready | requiredState::alive);
  if (!found || client.equipment || client.trade) return false;
  const character& c = *found;
  if (machine.Playfield != c.playfield) return false;
  vec3 at = c.position;
  // The stored position can lag behind a moving character, so a copy is advanced to the present
  // and measured; the character itself stays unchanged. With a follow target set, the stored
  // position is used.
  if (c.followTarget == 0 && c.movement) {
    character copy = c;
    advanceMovement(movementTablesOf(zone), copy, zone.clock->wallNow());
    at = copy.position;
  }
  const float dx = at[0] - machine.Position[0], dy = at[1] - machine.Position[1], dz = at[2] - machine.Position[2];
  // Compares squares to spare the root: the limit is 5 units. Offsets of 3, 0 and 4 give 25 and
  // pass; 4, 0 and 4 give 32 and fail.
  if (dx * dx + dy * dy + dz * dz > 25.0f) return false;
  const gameContent& content = gameTables(zone);
  if ((templateCanFlags(content, machine.Template) & shopUseBit) == 0) return false;
  const Item* record = content.item(machine.Template);
  return record && templateUseRequirementsMet(*record, statTestOf(*zone.statTables, c));
}

// Answers a use of a shop machine or a vendor. Only a wrong length is an error; messages that fail
// the other early checks are dropped without a reply.
error handleShopUse(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  if (message.size() != useMessageLength) return error("invalid shop use length");
  const std::uint32_t kind = useKind(message);
  // The word at offset 28 must match the kind of target: 1 for a shop machine, 0 for a character.
  const std::uint32_t flag = kind == shopIdentity ? 1 : 0;
  if ((kind != shopIdentity && kind != characterIdentity) || useWord(message, 28) != flag ||
      !useWordsHold(*client, message, true))
    return {};
  if (!meets(zone, client, requiredState::layout | requiredState::ready)) return {};
  // Comes after the checks above, so a message they drop never reaches the sequence.
  if (!takeUseSequence(*client, message)) return {};
  const std::uint32_t id = useTarget(message);
  auto machine = shopMachine(zone, *client, id);
  bool usable = machine && canUseShop(zone, *client, *machine);
  // shopMachine searches placed machines by ID alone, so a use aimed at a character must also
  // prove that the ID belongs to an NPC.
  if (kind == characterIdentity) {
    auto named = zone.characters.find(id);
    usable = usable && named != zone.characters.end() && named->second && named->second->npc;
  }
  // The reply goes out for refusals too, and before the shop's own messages.
  if (error err = sendUseReply(zone, *client, message, usable)) return err;
  if (!usable) return {};
  return startShop(zone, *client, id, *machine);
}

// Does not test access itself; callers must have passed canUseShop first.
error startShop(server& zone, worldClient& client, std::uint32_t id, const ShopMachine& machine) {
  // Ends an earlier session properly before client.shop is overwritten, so that its offers are
  // given back.
  if (client.shop)
    if (error err = abortShop(zone, client)) return err;
  const gameContent& content = gameTables(zone);
  const std::int64_t unixSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(zone.clock->wallNow().time_since_epoch()).count();
  // The catalog depends on the time, so the stock is taken once and kept in the session. Purchase
  // indices then mean the same entries until the shop closes.
  std::vector<ShopItem> stock = shopCatalog(content, id, machine.Template, unixSeconds);
  client.shop = box<shopTrade>::of(shopTrade{.machine = id, .items = {}, .stock = stock, .purchases = {}});

  const wallTime now = zone.clock->wallNow();
  if (stock.empty()) {
    const Item* record = content.item(machine.Template);
    const std::string text = std::string(record ? record->Name.str() : std::string()) + std::string(noPurchases);
    if (error err = send(client, feedbackPacket(client.id, text), now)) return err;
  }
  if (error err = send(client, shopMachinePacket(zone, id, machine), now)) return err;
  if (!stock.empty())
    if (error err = send(client, shopStockPacket(content, id, stock), now)) return err;
  // Two opening messages mirror each other: the shop names the character, then the character names
  // the shop and the stock identity.
  if (error err = send(client, shopTradePacket(shopIdentity, id, 0, {characterIdentity, client.id}, {0, 0}), now))
    return err;
  return send(client, shopTradePacket(characterIdentity, client.id, 0, {shopIdentity, id}, {stockIdentity, 0}), now);
}

error finishShop(server& zone, worldClient& client, std::uint32_t result) {
  // Both values are read before the reset, as the removal below still needs them.
  const bool open = static_cast<bool>(client.shop);
  const std::uint32_t machine = openShopMachine(client);
  client.shop.reset();
  const wallTime now = zone.clock->wallNow();
  if (error err = send(client, shopTradePacket(characterIdentity, client.id, result, {0, 0}, {0, 0}), now)) return err;
  // A vendor's shop was shown to the client as a machine by startShop, so it is removed again; a
  // placed machine stays.
  if (!open || gameTables(zone).ShopMachines.contains(machine)) return {};
  return send(client, messagePacket(removalMessage, shopIdentity, machine), now);
}

error abortShop(server& zone, worldClient& client) {
  if (client.shop) {
    // Keys are copied out first, so the restore has a list of its own beside the map it is handed.
    // If it fails, the session stays open. Without a session the client is still sent result 2.
    std::vector<std::uint32_t> keys;
    for (const auto& [key, item] : client.shop->items) keys.push_back(key);
    if (error err = restoreTradeItems(zone, client, client.shop->items, keys)) return err;
  }
  return finishShop(zone, client, 2);
}

void endShopSession(worldClient& client) { client.shop.reset(); }

}  // namespace qv
