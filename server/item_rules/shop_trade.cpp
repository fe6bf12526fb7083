/*
 * Runs a client's dealings with a shop over the trade message. handleTrade checks the header,
 * opens a vendor's shop or passes player trades on, and leaves the rest to handleShopTrade, which
 * looks the shop up again for each message and picks one function by action and identities. Offers
 * and purchase counts gather in client.shop while the shop is open; settleShop works out a new
 * inventory from them and saves it once. Refused steps go through abortShop, which drops
 * client.shop, so a function must not read the session after that call.
 */
#include "item_rules/shop_trade.hpp"

#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "item_rules/description_packets.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/sessions.hpp"
#include "item_rules/shops.hpp"
#include "item_rules/trade_items.hpp"
#include "items/equipment.hpp"
#include "items/item_templates.hpp"
#include "items/shop_catalog.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "item_rules/player_trade.hpp"
#include "stats/stat_ids.hpp"
#include "world/character_stats.hpp"
#include "world/output.hpp"
#include "world/acting_player.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>

namespace qv {

namespace {

constexpr std::size_t tradeMessageLength = 40;
// Action words of the message. 2 and 3 also go out as the result word when a session ends; a
// client that sends 3 itself falls to the default case and loses the session.
constexpr std::uint32_t shopAbort = 2, shopComplete = 3, shopAdd = 4, shopRemove = 5, shopAccept = 1, shopEcho = 6;
// Types expected in the second identity: an inventory slot when offering, an offer's key when
// withdrawing, a stock index when buying.
constexpr std::uint32_t shopSlotIdentity = 104, shopKeyIdentity = 108, shopStockIdentity = 111;
// Inclusive, so range checks compare with > and the slot search runs while slot <= shopLastSlot.
constexpr std::uint32_t shopLastSlot = firstInventorySlot + inventorySlotCount - 1;
// Cap on the units of one stock entry. Counts are 16 bits wide, so stopping here keeps count + 1
// from wrapping.
constexpr std::uint16_t mostUnits = 32767;
constexpr std::uint32_t shopStackable = 0x200;
constexpr std::uint32_t computerLiteracy = 161;

// Built anew for each message and holds references, so it must not outlive the handler's call.
struct shopContext {
  const gameContent& content;
  character& c;
  std::uint32_t buyModifier = 0;   // what the shop pays, in percent
  std::uint32_t sellModifier = 0;  // what it charges
  // Effective computer literacy, passed to each price function beside the modifier.
  std::int32_t skill = 0;
};

// The item a stock entry sells: one unit, or a full stack of a stackable.
ownedItem stockItem(const gameContent& content, const ShopItem& entry) {
  const Item* record = content.item(entry.Template);
  ownedItem item{
      .Type = record ? record->HeaderWords[0] : 0, .Template = entry.Template, .Quality = entry.Quality, .Count = 1};
  // A stackable with a maximum energy of 250 is sold as one item with Count 250; an energy of 0 or
  // 1 leaves Count at 1. Prices are worked out for this whole item, so one purchased unit means
  // one full stack.
  if (item.Type == plainItemIdentity && (templateCanFlags(content, entry.Template) & shopStackable)) {
    const std::int32_t energy = templateStat(content, item, maxEnergyStat);
    if (energy >= 2) item.Count = static_cast<std::uint16_t>(energy);
  }
  return item;
}

bool uniqueTemplate(const gameContent& content, std::uint32_t templateID) {
  return (templateStat(content, templateID, flagsStat) & itemUniqueFlag) != 0;
}

// Confirms a step by sending the action and both identities back under the client's own character.
// Callers change the session first, so the client hears only of changes that were made.
error echoShopTrade(server& zone, worldClient& client, std::span<const std::uint8_t> message) {
  return send(client,
              shopTradePacket(characterIdentity, client.id, getU32(message, 20),
                              {getU32(message, 24), getU32(message, 28)}, {getU32(message, 32), getU32(message, 36)}),
              zone.clock->wallNow());
}

// Adds or takes back one unit of a stock entry. Only the count changes here; items, IDs and
// credits wait for settleShop.
error changePurchase(server& zone, worldClient& client, const shopContext& shop, std::uint32_t action,
                     tradeIdentity second, std::span<const std::uint8_t> message) {
  shopTrade& session = *client.shop;
  // The index check keeps the stock lookups here and below within the list.
  if (second[0] != shopStockIdentity || second[1] >= session.stock.size()) return abortShop(zone, client);
  const std::uint32_t index = second[1];
  const std::uint16_t count = session.purchases.contains(index) ? session.purchases[index] : 0;
  if (action == shopRemove) {
    if (count == 0) return abortShop(zone, client);
    // The last unit removes the entry, so no zero counts stay behind: 3 becomes 2, but 1 becomes
    // no entry.
    if (count == 1) session.purchases.erase(index);
    else session.purchases[index] = static_cast<std::uint16_t>(count - 1);
    return echoShopTrade(zone, client, message);
  }
  if (count == mostUnits) return abortShop(zone, client);
  const ownedItem wanted = stockItem(shop.content, session.stock[index]);
  // A unique item can be picked once, and not at all if the character already carries it.
  if (uniqueTemplate(shop.content, wanted.Template)) {
    const playerInventory none;
    if (count > 0 || carriesUnique(shop.content, shop.c.inventory ? *shop.c.inventory : none, wanted))
      return abortShop(zone, client);
  }
  // Prices the whole basket with the new unit in it, less the offers. With 100 credits, an offer
  // worth 60 and one 90-credit unit already picked, a second such unit gives 90 + 90 - 60 = 120
  // and ends the session. The sums are 64 bits wide because a count can reach 32767.
  std::int64_t cost = shopBuyPrice(shop.content, wanted, shop.sellModifier, shop.skill);
  for (const auto& [i, n] : session.purchases)
    cost += std::int64_t{n} *
            shopBuyPrice(shop.content, stockItem(shop.content, session.stock[i]), shop.sellModifier, shop.skill);
  for (const auto& [key, offered] : session.items)
    cost -= shopPendingSalePrice(shop.content, offered, shop.buyModifier, shop.skill);
  const std::int64_t credits = shop.c.inventory ? shop.c.inventory->Credits : 0;
  if (cost > credits) return abortShop(zone, client);
  session.purchases[index] = static_cast<std::uint16_t>(count + 1);
  return echoShopTrade(zone, client, message);
}

// Copies an inventory item into the session as an offer. The inventory entry is not removed here;
// settleShop looks for it there later.
error offerToShop(server& zone, worldClient& client, const shopContext& shop, tradeIdentity first, tradeIdentity second,
                  std::span<const std::uint8_t> message) {
  if (first != tradeIdentity{characterIdentity, client.id} || second[0] != shopSlotIdentity ||
      second[1] < firstInventorySlot || second[1] > shopLastSlot)
    return abortShop(zone, client);
  const std::vector<ownedItem> none;
  const std::vector<ownedItem>& items = shop.c.inventory ? shop.c.inventory->Items : none;
  auto held = std::ranges::find(items, second[1], &ownedItem::Slot);
  if (held == items.end()) {
    if (error err = abortShop(zone, client)) return err;
    return syncStackSource(zone, client, 0);
  }
  const ownedItem item = *held;
  const Item* definition = templateDefinition(shop.content, item);
  const bool noDrop = (static_cast<std::uint32_t>(recordStat(definition, flagsStat)) & itemNoDropFlag) != 0;
  // Gear with a limited life cannot be sold. A timeExistStat of 3600 counts as temporary, while
  // 0xFFFFFFFF (-1) or a missing stat does not.
  const bool temporary = item.Type == gearIdentity && recordHasStat(definition, timeExistStat) &&
                         static_cast<std::uint32_t>(recordStat(definition, timeExistStat)) != 0xFFFFFFFF;
  if (noDrop || item.Type == containerIdentity || temporary) return abortShop(zone, client);
  auto& offered = client.shop->items;
  // Repeating an offer is ignored without an echo. A second entry would make the settlement fail,
  // since the first would already have taken the item out of the working copy.
  if (std::ranges::any_of(offered, [&](const auto& entry) { return entry.second.ID == item.ID; })) return {};
  // Lowest free key: with 0 and 2 in use the next offer gets 1. The client names this key to
  // withdraw the offer.
  std::uint32_t key = 0;
  while (offered.contains(key)) ++key;
  offered[key] = item;
  return echoShopTrade(zone, client, message);
}

error withdrawFromShop(server& zone, worldClient& client, tradeIdentity first, tradeIdentity second,
                       std::span<const std::uint8_t> message) {
  if (first != tradeIdentity{characterIdentity, client.id} || second[0] != shopKeyIdentity ||
      !client.shop->items.contains(second[1]))
    return abortShop(zone, client);
  const std::uint32_t key = second[1];
  // Restores just this one offer, passing the single key as a span of length one. The echo follows
  // only if that succeeded.
  if (error err = restoreTradeItems(zone, client, client.shop->items, std::span(&key, 1))) return err;
  return echoShopTrade(zone, client, message);
}

// Works on a copy of the inventory, so an abort before the save leaves the character's own items
// and credits as they were. Sales come first because they free slots and raise the credits that
// the purchases may use.
error settleShop(server& zone, worldClient& client, const shopContext& shop) {
  const shopTrade& session = *client.shop;
  playerInventory after = shop.c.inventory ? *shop.c.inventory : playerInventory{};
  std::int64_t sold = 0, bought = 0;
  for (const auto& [key, offered] : session.items) {
    // Compares the whole item, not just its ID, so an item that no longer equals the copy taken at
    // the offer ends the session.
    auto held = std::ranges::find(after.Items, offered);
    if (held == after.Items.end()) return abortShop(zone, client);
    sold += shopSalePrice(shop.content, offered, shop.buyModifier, shop.skill);
    after.Items.erase(held);
  }
  std::vector<ownedItem> added;
  std::uint32_t lastReserved = 0;
  for (std::uint32_t index = 0; index < session.stock.size(); ++index) {
    auto count = session.purchases.find(index);
    if (count == session.purchases.end() || count->second == 0) continue;
    ownedItem item = stockItem(shop.content, session.stock[index]);
    const std::int64_t unitPrice = shopBuyPrice(shop.content, item, shop.sellModifier, shop.skill);
    // Each unit becomes an item with its own ID and slot, so buying 3 of an entry needs 3 free
    // slots, even for stacks.
    for (std::uint16_t unit = 0; unit < count->second; ++unit) {
      // Tested against the working copy, which includes units added a moment ago and no longer
      // holds sold items.
      if (uniqueTemplate(shop.content, item.Template) && carriesUnique(shop.content, after, item))
        return abortShop(zone, client);
      // Takes the lowest free slot, which may be one that a sale has just emptied.
      std::uint32_t slot = firstInventorySlot;
      while (slot <= shopLastSlot &&
             std::ranges::any_of(after.Items, [&](const ownedItem& i) { return i.Slot == slot; }))
        ++slot;
      if (slot > shopLastSlot) return abortShop(zone, client);
      if (!zone.identities) return error("the world has no item identities");
      // zone.nextItem does not move until the save succeeds, so the last reserved ID carries the
      // progress from one unit to the next.
      auto id = reserveItems(*zone.identities, std::max(zone.nextItem, lastReserved), 1);
      if (!id) return id.error();
      lastReserved = *id;
      item.ID = *id;
      item.Slot = slot;
      after.Items.push_back(item);
      added.push_back(item);
    }
    bought += std::int64_t{count->second} * unitPrice;
  }
  const std::int64_t credits = std::int64_t{after.Credits} + sold - bought;
  // Checked before the narrowing cast, so the result is neither negative nor above creditLimit.
  // With 1000 credits and 300 sold, buying for 1200 leaves 100, while buying for 1400 ends the
  // session.
  if (bought > std::int64_t{after.Credits} + sold || credits > creditLimit) return abortShop(zone, client);
  after.Credits = static_cast<std::uint32_t>(credits);
  if (!added.empty()) after.LastID = std::max(after.LastID, lastReserved);
  // Accepting an empty basket saves nothing and still completes the session.
  if (!session.items.empty() || !added.empty()) {
    std::ranges::sort(after.Items, {}, &ownedItem::ID);
    // On a failed save the error returns with the session still open and zone.nextItem unchanged.
    if (error err = saveInventory(zone, shop.c, std::move(after))) return err;
    if (!added.empty()) zone.nextItem = std::max(zone.nextItem, lastReserved);
  }
  // Resets client.shop, so `session` refers to nothing from here on; the sends below use `added`
  // and the character.
  if (error err = finishShop(zone, client, shopComplete)) return err;
  const wallTime now = zone.clock->wallNow();
  for (const ownedItem& item : added)
    if (error err = send(client, inventoryAdditionPacket(zone, shop.c, item), now)) return err;
  // Read from the character, because `after` may have been moved into the save.
  const std::uint32_t credited = shop.c.inventory ? shop.c.inventory->Credits : 0;
  return send(client, characterStatPacket(client.id, creditsStat, credited), now);
}

}  // namespace

error handleTrade(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  // Must come first: the reads below reach up to byte 39.
  if (message.size() != tradeMessageLength) return error("invalid trade length");
  if (!meets(zone, client, requiredState::layout | requiredState::ready)) return {};
  if (getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id || getU32(message, 16) != 1)
    return {};
  const std::uint32_t action = getU32(message, 20);
  const tradeIdentity first{getU32(message, 24), getU32(message, 28)};
  const tradeIdentity second{getU32(message, 32), getU32(message, 36)};
  // An opening that names an NPC is a shop request, and is dropped silently if the shop cannot be
  // used. One that names any other character is left to the player trade.
  if (action == 0 && first[0] == characterIdentity && second == tradeIdentity{0, 0}) {
    auto named = zone.characters.find(first[1]);
    if (named != zone.characters.end() && named->second && named->second->npc) {
      auto machine = shopMachine(zone, *client, first[1]);
      if (machine && canUseShop(zone, *client, *machine)) return startShop(zone, *client, first[1], *machine);
      return {};
    }
    return handlePlayerTrade(zone, client, message);
  }
  // An open player trade claims every later action before the shop is considered.
  if (action == 0 || client->trade) return handlePlayerTrade(zone, client, message);
  if (!client->shop) return {};
  return handleShopTrade(zone, client, message);
}

error handleShopTrade(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  if (!client->shop) return {};
  const std::uint32_t action = getU32(message, 20);
  const tradeIdentity first{getU32(message, 24), getU32(message, 28)};
  const tradeIdentity second{getU32(message, 32), getU32(message, 36)};
  const std::uint32_t id = client->shop->machine;
  auto machine = shopMachine(zone, *client, id);
  // Checked again for each message, so a vendor that died or a player who walked away ends the
  // session even on an accept.
  if (action == shopAbort || !machine || !canUseShop(zone, *client, *machine)) return abortShop(zone, *client);
  auto found = zone.characters.find(client->id);
  if (found == zone.characters.end() || !found->second) return abortShop(zone, *client);
  character& c = *found->second;
  const gameContent& content = gameTables(zone);
  const statContent& tables = *zone.statTables;
  const shopContext shop{
      .content = content,
      .c = c,
      .buyModifier = templateStat(content, machine->Template, buyModifierStat),
      .sellModifier = templateStat(content, machine->Template, sellModifierStat),
      .skill = effectiveSkill(tables, c, computerLiteracy, baseStats(tables, c).TradeRepair.ComputerLiteracy,
                              {0, 0, 0, 100, 0, 0})};
  // Adding and removing serve both directions, told apart by the first identity: action 4 from the
  // shop's identity picks stock, action 4 from the client's character offers an item.
  if ((action == shopAdd || action == shopRemove) && first == tradeIdentity{shopIdentity, id})
    return changePurchase(zone, *client, shop, action, second, message);
  switch (action) {
    case shopAccept:
    case shopEcho:
      if (first != tradeIdentity{0, 0} || second != tradeIdentity{0, 0}) return abortShop(zone, *client);
      return action == shopEcho ? echoShopTrade(zone, *client, message) : settleShop(zone, *client, shop);
    case shopAdd:
      return offerToShop(zone, *client, shop, first, second, message);
    case shopRemove:
      return withdrawFromShop(zone, *client, first, second, message);
    default:
      return abortShop(zone, *client);
  }
}

}  // namespace qv
