/*
 * Runs a trade between two players, from the invitation through offers of items and credits to the
 * second acceptance. Client messages enter at handlePlayerTrade, which checks that both parties
 * are still fit to trade before an offer or acceptance goes through. The two clients share one
 * playerTrade, and an offer is a copy noted there while the goods stay with their owner.
 * completePlayerTrade moves them between copies of both inventories, and savePlayerTrade writes
 * the result and installs it. On completion the save comes first, then the parties are unlinked,
 * then they are told.
 */
#include "item_rules/player_trade.hpp"
#include "protocol/message_types.hpp"

#include "gamedata/load.hpp"
#include "item_rules/description_packets.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/trade_items.hpp"
#include "items/equipment.hpp"
#include "items/item_templates.hpp"
#include "mission_rules/key_copier.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"
#include "stats/stat_ids.hpp"
#include "task/log.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/output.hpp"

#include <algorithm>
#include <optional>

namespace qv {

namespace {

constexpr std::uint32_t tradeOpen = 0, tradeAccept = 1, tradeAbort = 2, tradeComplete = 3, tradeOfferItem = 4,
                        tradeWithdraw = 5, tradeOfferCash = 6, tradeOfferContainer = 7, tradeWithdrawContainer = 8;
constexpr std::uint32_t tradeSlotIdentity = 104, tradeRowIdentity = 108;
constexpr std::uint32_t tradeInventoryPage = 104;
constexpr std::uint32_t tradeRowRemoval = 112;
// Inclusive: an offer may name this slot, and a received item may land in it.
constexpr std::uint32_t tradeLastSlot = firstInventorySlot + inventorySlotCount - 1;
// Pairs of codes for a trade that fails on the receiver's side; completePlayerTrade puts them in
// the order of the sides.
constexpr std::uint32_t uniqueReceiverCode = 48, uniqueGiverCode = 47, fullReceiverCode = 24, fullGiverCode = 21;
constexpr tradeIdentity noIdentity{0, 0};

// Null both for an ID that is not in the zone and for an entry that holds no character.
character* tradeCharacter(server& zone, std::uint32_t id) {
  auto found = zone.characters.find(id);
  return found == zone.characters.end() ? nullptr : found->second.get();
}
const character* tradeCharacter(const server& zone, std::uint32_t id) {
  auto found = zone.characters.find(id);
  return found == zone.characters.end() ? nullptr : found->second.get();
}

// The trade refers to its clients weakly while they own the trade, which avoids a cycle. An entry
// is null once its connection is gone, so callers test it.
std::array<std::shared_ptr<worldClient>, 2> tradeClients(const playerTrade& trade) {
  return {trade.clients[0].lock(), trade.clients[1].lock()};
}

// Anyone who is not side 0 counts as side 1, so the caller must be a party to the trade.
std::size_t tradeSide(const playerTrade& trade, const worldClient& client) {
  return trade.clients[0].lock().get() == &client ? 0 : 1;
}

// Where the character will be now, its motion integrated on a copy.
vec3 tradePosition(const server& zone, const character& c) {
  // A follower's stored position is taken as it stands, as is that of a character without
  // movement.
  if (c.followTarget != 0 || !c.movement) return c.position;
  character copy = c;
  advanceMovement(movementTablesOf(zone), copy, zone.clock->wallNow());
  return copy.position;
}

bool tradeReady(const server& zone, const worldClient& client) {
  auto registered = zone.clients.find(client.id);
  // The registered connection must be this very object; an older connection with the same ID does
  // not pass.
  if (!client.target || registered == zone.clients.end() || registered->second.get() != &client) return false;
  if (!client.ready || client.loading || client.equipment || client.shop) return false;
  const character* c = tradeCharacter(zone, client.id);
  // Success guarantees that the character exists, and playerTradeAvailable dereferences it on that
  // ground.
  return c && c->health > 0;
}

// Sends to the other party of a trade: a failure ends that connection, never
// the sender's.
void sendToPeer(server& zone, worldClient& peer, std::span<const std::uint8_t> packet) {
  if (send(peer, packet, zone.clock->wallNow())) disconnect(peer);
}

// Describes a plain item in four words, which fill the 16 bytes: its two template IDs, its quality
// and its count.
std::vector<std::uint8_t> tradeAdditionPacket(const gameContent& content, std::uint32_t owner, const ownedItem& item) {
  const auto [low, high] = templateIDs(content, item);
  packetWriter w(16);
  for (std::uint32_t word : {low, high, item.Quality, static_cast<std::uint32_t>(item.Count)}) w.u32(word);
  return messagePacket(inventoryAdditionMessage, characterIdentity, owner, w.written());
}

// Fills gaps first: with the first and third slots taken, it returns the second. It knows no upper
// limit, so the caller has to compare the result with tradeLastSlot.
std::uint32_t lowestFreeSlot(const std::vector<ownedItem>& items) {
  std::uint32_t slot = firstInventorySlot;
  while (std::ranges::any_of(items, [&](const ownedItem& i) { return i.Slot == slot; })) ++slot;
  return slot;
}

// Unlinks a client if it still belongs to this trade. The comparison spares one that has since
// entered another.
void endTradeFor(const playerTrade& trade) {
  for (const auto& client : tradeClients(trade))
    if (client && client->trade.get() == &trade) client->trade.reset();
}

error openPlayerTrade(server& zone, const std::shared_ptr<worldClient>& client, tradeIdentity first,
                      tradeIdentity second) {
  auto invited = zone.clients.find(first[1]);
  // An invitation has to name a connected player and leave the second identity empty; otherwise it
  // is ignored.
  if (first[0] != characterIdentity || second != noIdentity || invited == zone.clients.end() || !invited->second)
    return {};
  const std::shared_ptr<worldClient> other = invited->second;
  // handlePlayerTrade has already made sure that the inviter is free; this checks the invited
  // player.
  if (other->trade || !playerTradeAvailable(zone, *client, *other)) return {};
  auto trade = std::make_shared<playerTrade>();
  trade->clients = {client, other};
  // The IDs are kept beside the weak client references, because the characters must still be found
  // when a connection has gone.
  trade->ids = {client->id, other->id};
  // Both clients are linked before the first packet, so that cancelPlayerTrade can undo the trade
  // if a send fails.
  client->trade = trade;
  other->trade = trade;
  for (const auto& party : {client, other}) {
    party->bank.reset();
    const auto opened = shopTradePacket(characterIdentity, client->id, tradeOpen, first, noIdentity);
    if (error err = send(*party, opened, zone.clock->wallNow())) {
      cancelPlayerTrade(zone, *client);
      // The inviter's own failure goes back to the caller. A failure of the invited client costs
      // that client its connection and is no error for the inviter.
      if (party == client) return err;
      disconnect(*party);
      return {};
    }
  }
  return {};
}

// Notes a copy of the item in the lowest free row, confirms it to the giver and then shows it to
// the peer. Breaking the rules of an offer aborts the trade, while an offer after one's own
// acceptance or a repeated one is ignored.
error offerTradeItem(server& zone, worldClient& client, playerTrade& trade, std::size_t side, tradeIdentity first,
                     tradeIdentity second) {
  if (trade.accepted[side]) return {};
  // The offer must name the player and a slot of the general inventory, which keeps worn items
  // out.
  if (first != tradeIdentity{characterIdentity, client.id} || second[0] != tradeSlotIdentity ||
      second[1] < firstInventorySlot || second[1] > tradeLastSlot)
    return abortPlayerTrade(zone, client);
  character* c = tradeCharacter(zone, client.id);
  const playerInventory none;
  const playerInventory& inventory = c && c->inventory ? *c->inventory : none;
  auto held = std::ranges::find(inventory.Items, second[1], &ownedItem::Slot);
  if (held == inventory.Items.end()) {
    if (error err = abortPlayerTrade(zone, client)) return err;
    return syncStackSource(zone, client, 0);
  }
  const ownedItem item = *held;
  const gameContent& content = gameTables(zone);
  if (!tradeableItem(content, inventory, item)) return abortPlayerTrade(zone, client);
  auto& rows = trade.items[side];
  // Compared by ID, so the same item cannot fill two rows.
  if (std::ranges::any_of(rows, [&](const auto& row) { return row.second.ID == item.ID; })) return {};
  // Rows freed by a withdrawal are used again: with rows 0 and 2 taken, the item goes to row 1.
  std::uint32_t row = 0;
  while (rows.contains(row)) ++row;
  if (row >= tradeRows) return abortPlayerTrade(zone, client);
  // completePlayerTrade looks for an item equal to this copy, so one that no longer matches its
  // offer aborts the trade.
  rows[row] = item;

  const wallTime now = zone.clock->wallNow();
  const tradeIdentity own{characterIdentity, client.id};
  if (error err = send(client, shopTradePacket(characterIdentity, client.id, tradeOfferItem, own, second), now))
    return err;
  auto peer = tradeClients(trade)[1 - side];
  if (!peer) return {};
  const std::uint32_t playfield = c ? c->playfield : 0;
  if (isPortableContainer(content, item.Type, item.Template)) {
    // The giver's windows on the offered container are closed and their handles dropped, so its
    // contents cannot be reached through a handle during the trade. The close packet is sent just
    // for an open window.
    for (auto handle = client.backpacks.begin(); handle != client.backpacks.end();) {
      if (!handle->second || handle->second->id != item.ID) {
        ++handle;
        continue;
      }
      if (handle->second->open)
        if (error err = send(client, backpackClosePacket(client.id, item.ID), now)) return err;
      handle = client.backpacks.erase(handle);
    }
    // The peer is sent the container's description first, as the offer that follows refers to it
    // by type and ID.
    sendToPeer(zone, *peer, backpackPacket(content, client.id, playfield, item, tradeInventoryPage));
    sendToPeer(zone, *peer,
               shopTradePacket(characterIdentity, peer->id, tradeOfferContainer, own, {item.Type, item.ID}));
    return {};
  }
  if (isMissionKey(item)) {
    // Without a record the key is shown with an empty name.
    const Item* record = content.item(item.Template);
    sendToPeer(zone, *peer,
               missionKeyPacket(content, client.id, playfield, item, tradeInventoryPage,
                                record ? std::string_view(record->Name) : std::string_view()));
    sendToPeer(zone, *peer,
               shopTradePacket(characterIdentity, peer->id, tradeOfferContainer, own, {item.Type, item.ID}));
    return {};
  }
  // A plain item is described by templates, quality and count before the offer message that refers
  // to it.
  sendToPeer(zone, *peer, tradeAdditionPacket(content, client.id, item));
  sendToPeer(
      zone, *peer,
      shopTradePacket(characterIdentity, client.id, tradeOfferItem, own, {tradeSlotIdentity, firstInventorySlot}));
  return {};
}

error withdrawTradeItem(server& zone, worldClient& client, playerTrade& trade, std::size_t side, tradeIdentity first,
                        tradeIdentity second) {
  // One acceptance, by either side, freezes the items on the table.
  if (trade.accepted[0] || trade.accepted[1]) return {};
  auto& rows = trade.items[side];
  // The second identity carries a row of the trade, not an inventory slot.
  auto offered = rows.find(second[1]);
  if (first != tradeIdentity{characterIdentity, client.id} || second[0] != tradeRowIdentity || offered == rows.end())
    return abortPlayerTrade(zone, client);
  // Copied first, because the row is handed to restoreTradeItems and the item is still needed to
  // tell the peer.
  const ownedItem item = offered->second;
  const std::uint32_t row = second[1];
  if (error err = restoreTradeItems(zone, client, rows, std::span(&row, 1))) return err;
  const tradeIdentity own{characterIdentity, client.id};
  const auto echo = shopTradePacket(characterIdentity, client.id, tradeWithdraw, own, second);
  if (error err = send(client, echo, zone.clock->wallNow())) return err;
  auto peer = tradeClients(trade)[1 - side];
  if (!peer) return {};
  if (isPortableContainer(gameTables(zone), item.Type, item.Template)) {
    sendToPeer(zone, *peer,
               shopTradePacket(characterIdentity, peer->id, tradeWithdrawContainer, own, {item.Type, item.ID}));
    return {};
  }
  // The rows are cleared if the echo went out; failure of either step ends the peer's connection.
  if (send(*peer, echo, zone.clock->wallNow()) || clearPeerTradeRows(zone, *peer, client.id, 1)) disconnect(*peer);
  return {};
}

error offerTradeCash(server& zone, worldClient& client, playerTrade& trade, std::size_t side, tradeIdentity first,
                     tradeIdentity second) {
  const std::uint32_t amount = first[1];
  const character* c = tradeCharacter(zone, client.id);
  // A missing character or inventory counts as 0 credits, so an offer above 0 then aborts the
  // trade.
  const std::uint32_t credits = c && c->inventory ? c->inventory->Credits : 0;
  if (first[0] != 0 || second != noIdentity || amount > credits || amount > creditLimit)
    return abortPlayerTrade(zone, client);
  // Acceptance binds both ways: a player who accepted may not alter the amount, and once the peer
  // has accepted the amount may grow but not shrink. After the peer accepts an offer of 500, 600
  // passes and 400 aborts the trade.
  if (trade.accepted[side] && amount != trade.cash[side]) return abortPlayerTrade(zone, client);
  if (trade.accepted[1 - side] && amount < trade.cash[side]) return abortPlayerTrade(zone, client);
  trade.cash[side] = amount;
  // The amount replaces the earlier offer instead of adding to it, and both parties get the same
  // packet.
  const auto offer = shopTradePacket(characterIdentity, client.id, tradeOfferCash, {0, amount}, noIdentity);
  for (const auto& party : tradeClients(trade)) {
    if (!party) continue;
    if (party.get() == &client) {
      if (error err = send(client, offer, zone.clock->wallNow())) return err;
    } else {
      sendToPeer(zone, *party, offer);
    }
  }
  return {};
}

}  // namespace

// A container may be unique itself but may hold neither unique nor no-drop items, so putting such
// an item into a bag does not make it tradeable. An item without an entry in Containers has no
// contents to check.
bool tradeableItem(const gameContent& content, const playerInventory& owner, const ownedItem& item) {
  if (templateStat(content, item.Template, flagsStat) & itemNoDropFlag) return false;
  auto inside = owner.Containers.find(item.ID);
  if (inside == owner.Containers.end()) return true;
  return std::ranges::none_of(inside->second, [&](const ownedItem& i) {
    return (templateStat(content, i.Template, flagsStat) & (itemNoDropFlag | itemUniqueFlag)) != 0;
  });
}

// tradeReady runs for both clients before their characters are dereferenced below, so the order of
// the tests must stay.
bool playerTradeAvailable(const server& zone, const worldClient& a, const worldClient& b) {
  if (&a == &b || a.id == b.id || !tradeReady(zone, a) || !tradeReady(zone, b)) return false;
  const character* ca = tradeCharacter(zone, a.id);
  const character* cb = tradeCharacter(zone, b.id);
  if (ca->playfield != cb->playfield) return false;
  const vec3 pa = tradePosition(zone, *ca), pb = tradePosition(zone, *cb);
  const float dx = pa[0] - pb[0], dy = pa[1] - pb[1], dz = pa[2] - pb[2];
  // Compares squares and so needs no root: the limit is a distance of 5, inclusive. Differences of
  // 3, 0 and 4 give 25 and still pass.
  return dx * dx + dy * dy + dz * dz <= 25.0f;
}

bool playerTradeAvailable(const server& zone, const worldClient& client) {
  // A trade whose other client is gone counts as unavailable.
  if (!client.trade) return false;
  auto [a, b] = tradeClients(*client.trade);
  return a && b && playerTradeAvailable(zone, *a, *b);
}

// The map is ordered, so the row numbers come out ascending, gaps included: rows 0 and 2 give 0
// and 2.
std::vector<std::uint32_t> tradeSlots(const std::map<std::uint32_t, ownedItem>& items) {
  std::vector<std::uint32_t> rows;
  rows.reserve(items.size());
  for (const auto& [row, item] : items) rows.push_back(row);
  return rows;
}

// Sends one removal for each of n consecutive slots, starting at the first inventory slot, and
// stops at the first failed send. With n of 0 nothing is sent.
error clearPeerTradeRows(server& zone, worldClient& receiver, std::uint32_t owner, std::size_t n) {
  const wallTime now = zone.clock->wallNow();
  for (std::size_t r = 0; r < n; ++r) {
    const auto removal = characterActionPacket(
        owner, {tradeRowRemoval, tradeInventoryPage, firstInventorySlot + static_cast<std::uint32_t>(r), 0, 0});
    if (error err = send(receiver, removal, now)) return err;
  }
  return {};
}

error handlePlayerTrade(server& zone, const std::shared_ptr<worldClient>& client,
                        std::span<const std::uint8_t> message) {
  // The action and the two identities are five words at bytes 20 to 39 of the message.
  const std::uint32_t action = getU32(message, 20);
  const tradeIdentity first{getU32(message, 24), getU32(message, 28)};
  const tradeIdentity second{getU32(message, 32), getU32(message, 36)};
  if (action == tradeOpen && !client->trade) return openPlayerTrade(zone, client, first, second);
  if (!client->trade) return {};
  // Comes before the availability check. A second open during a trade has the same effect as an
  // abort.
  if (action == tradeOpen || action == tradeAbort) return abortPlayerTrade(zone, *client);
  // Checked again for every further action, so walking away, dying or changing playfield ends the
  // trade at the next message.
  if (!playerTradeAvailable(zone, *client)) return abortPlayerTrade(zone, *client);
  // Keeps the trade alive for the whole call, since an abort inside a handler resets client->trade
  // while references to the trade are in use.
  const std::shared_ptr<playerTrade> trade = client->trade;
  const std::size_t side = tradeSide(*trade, *client);
  switch (action) {
    case tradeAccept: {
      if (first != noIdentity || second != noIdentity) return abortPlayerTrade(zone, *client);
      if (trade->accepted[side]) return {};
      // The first acceptance is merely noted; the second one completes the trade at once.
      if (trade->accepted[1 - side]) return completePlayerTrade(zone, *client);
      trade->accepted[side] = true;
      if (auto peer = tradeClients(*trade)[1 - side])
        sendToPeer(zone, *peer, shopTradePacket(characterIdentity, peer->id, tradeAccept, noIdentity, noIdentity));
      return {};
    }
    case tradeOfferItem:
      return offerTradeItem(zone, *client, *trade, side, first, second);
    case tradeWithdraw:
      return withdrawTradeItem(zone, *client, *trade, side, first, second);
    case tradeOfferCash:
      return offerTradeCash(zone, *client, *trade, side, first, second);
    // Codes such as tradeComplete, which the server sends itself, abort the trade when a client
    // sends them.
    default:
      return abortPlayerTrade(zone, *client);
  }
}

// Saves the restored inventories, unlinks both parties and then tells them. If the save fails, it
// returns with the trade still linked, and cancelPlayerTrade deals with that case.
error abortPlayerTrade(server& zone, worldClient& client) {
  if (!client.trade) return {};
  const std::shared_ptr<playerTrade> trade = client.trade;
  if (!trade->items[0].empty() || !trade->items[1].empty()) {
    character* owners[2] = {tradeCharacter(zone, trade->ids[0]), tradeCharacter(zone, trade->ids[1])};
    // A player already gone from the zone keeps its items where they were:
    // offers never left their places.
    if (owners[0] && owners[1]) {
      std::array<playerInventory, 2> restored;
      for (std::size_t side = 0; side < 2; ++side) {
        // Works on copies, so the live inventories stay as they are until the save has succeeded.
        restored[side] = owners[side]->inventory ? *owners[side]->inventory : playerInventory{};
        const auto rows = tradeSlots(trade->items[side]);
        (void)restoredTradeInventory(trade->items[side], rows, restored[side]);
      }
      if (error err = savePlayerTrade(zone, *trade, std::move(restored[0]), std::move(restored[1]))) return err;
    }
  }
  endTradeFor(*trade);
  const auto parties = tradeClients(*trade);
  const wallTime now = zone.clock->wallNow();
  for (std::size_t side = 0; side < 2; ++side) {
    const auto& party = parties[side];
    if (!party) continue;
    // Each party clears the rows that the other had offered. A failed send disconnects that party,
    // and the loop goes on with the next.
    if (send(*party, shopTradePacket(characterIdentity, client.id, tradeAbort, noIdentity, noIdentity), now) ||
        clearPeerTradeRows(zone, *party, trade->ids[1 - side], trade->items[1 - side].size()))
      disconnect(*party);
  }
  return {};
}

// For callers that cannot pass an error on: if the abort fails, the trade is unlinked by force and
// both clients are disconnected.
void cancelPlayerTrade(server& zone, worldClient& client) {
  if (!client.trade) return;
  const std::shared_ptr<playerTrade> trade = client.trade;
  if (error err = abortPlayerTrade(zone, client)) {
    logf("Cancelling player trade: {}", err);
    endTradeFor(*trade);
    for (const auto& party : tradeClients(*trade))
      if (party) disconnect(*party);
  }
}

void endPlayerTrade(server& zone, worldClient& client, interactionEnd why) {
  if (!client.trade) return;
  const std::shared_ptr<playerTrade> trade = client.trade;
  switch (why) {
    // Leaving and dying take the full abort, with its save and its packets.
    case interactionEnd::left:
    case interactionEnd::died:
      cancelPlayerTrade(zone, client);
      return;
    case interactionEnd::deleted:
      // Offered items never left their places, and both clients reconnect:
      // the deletion has committed, so a write here would only bring back
      // rows of the deleted player.
    case interactionEnd::retiredFromTrade:
      // Unlinks without a write or a packet.
      endTradeFor(*trade);
      return;
    case interactionEnd::joined:
    case interactionEnd::inviterDeleted:
    case interactionEnd::retiredFromShop:
      return;
  }
}

error rejectPlayerTrade(server& zone, worldClient& client, std::uint32_t code0, std::uint32_t code1) {
  if (!client.trade) return {};
  // Fetched before the abort, which resets client.trade.
  const auto parties = tradeClients(*client.trade);
  if (error err = abortPlayerTrade(zone, client)) return err;
  const std::uint32_t codes[2] = {code0, code1};
  for (std::size_t side = 0; side < 2; ++side)
    if (parties[side] && send(*parties[side], tradeCodePacket(parties[side]->id, codes[side]), zone.clock->wallNow()))
      disconnect(*parties[side]);
  return {};
}

// Builds both resulting inventories in two passes and commits them together. Before the save a
// problem aborts the trade, with the live inventories still holding what each player owned.
error completePlayerTrade(server& zone, worldClient& client) {
  if (!client.trade) return {};
  const std::shared_ptr<playerTrade> trade = client.trade;
  const gameContent& content = gameTables(zone);
  character* owners[2] = {tradeCharacter(zone, trade->ids[0]), tradeCharacter(zone, trade->ids[1])};
  if (!owners[0] || !owners[1]) return abortPlayerTrade(zone, client);
  const playerInventory none;
  // The live inventories stay untouched as the source for the second pass, which needs container
  // contents that the first pass erases from the copies.
  const playerInventory* live[2] = {owners[0]->inventory ? owners[0]->inventory.get() : &none,
                                    owners[1]->inventory ? owners[1]->inventory.get() : &none};
  std::array<playerInventory, 2> after{*live[0], *live[1]};

  // Both sides give before either receives. Two players with full inventories can therefore swap
  // one item for one, since the outgoing items free the slots.
  for (std::size_t side = 0; side < 2; ++side) {
    playerInventory& inv = after[side];
    for (const auto& [row, offered] : trade->items[side]) {
      // Looked up and checked again, because the inventory may have changed since the offer.
      auto held = std::ranges::find(inv.Items, offered);
      if (held == inv.Items.end() || !tradeableItem(content, *live[side], offered))
        return abortPlayerTrade(zone, client);
      inv.Items.erase(held);
      inv.Containers.erase(offered.ID);
    }
    // In 64 bits the sum cannot wrap before it is compared with the limit. With 1000 credits, 300
    // given and 50 received, 750 remain.
    const std::uint64_t credits = inv.Credits, own = trade->cash[side], other = trade->cash[1 - side];
    if (credits < own || credits - own + other > creditLimit) return abortPlayerTrade(zone, client);
    inv.Credits = static_cast<std::uint32_t>(credits - own + other);
  }

  for (std::size_t receiver = 0; receiver < 2; ++receiver) {
    const std::size_t giver = 1 - receiver;
    playerInventory& inv = after[receiver];
    for (const auto& [row, offered] : trade->items[giver]) {
      // Turns codes for receiver and giver into codes for side 0 and side 1: with side 1
      // receiving, 48 and 47 become 47 and 48.
      const auto codes = [&](std::uint32_t mine, std::uint32_t theirs) {
        return receiver == 0 ? std::pair{mine, theirs} : std::pair{theirs, mine};
      };
      // Tested against the copy, which already lacks what the receiver gives away and includes
      // what it has received so far.
      if ((templateStat(content, offered.Template, flagsStat) & itemUniqueFlag) &&
          carriesUnique(content, inv, offered)) {
        const auto [c0, c1] = codes(uniqueReceiverCode, uniqueGiverCode);
        return rejectPlayerTrade(zone, client, c0, c1);
      }
      const std::uint32_t slot = lowestFreeSlot(inv.Items);
      // lowestFreeSlot may run past the inventory, which means that the receiver has no room.
      if (slot > tradeLastSlot) {
        const auto [c0, c1] = codes(fullReceiverCode, fullGiverCode);
        return rejectPlayerTrade(zone, client, c0, c1);
      }
      // The item keeps its ID and changes just its slot, so the contents below can be filed under
      // the same key.
      ownedItem moved = offered;
      moved.Slot = slot;
      inv.Items.push_back(moved);
      if (auto inside = live[giver]->Containers.find(offered.ID); inside != live[giver]->Containers.end())
        inv.Containers[offered.ID] = inside->second;
    }
  }

  // Noted before the inventories are moved into the save.
  const std::array<std::uint32_t, 2> credits{after[0].Credits, after[1].Credits};
  // Nothing has been announced yet, so a failed save returns without telling a client of a
  // completed trade.
  if (error err = savePlayerTrade(zone, *trade, std::move(after[0]), std::move(after[1]))) return err;
  endTradeFor(*trade);
  const auto parties = tradeClients(*trade);
  const wallTime now = zone.clock->wallNow();
  for (std::size_t side = 0; side < 2; ++side) {
    const auto& party = parties[side];
    if (!party) continue;
    // The chain stops at the first failed send, and that party alone is disconnected.
    const bool failed =
        send(*party, shopTradePacket(characterIdentity, trade->ids[0], tradeComplete, noIdentity, noIdentity), now) ||
        send(*party, shopTradePacket(characterIdentity, trade->ids[1], tradeComplete, noIdentity, noIdentity), now) ||
        clearPeerTradeRows(zone, *party, trade->ids[1 - side], trade->items[side].size()) ||
        send(*party, characterStatPacket(party->id, creditsStat, credits[side]), now);
    if (failed) disconnect(*party);
  }
  return {};
}

// Validates and records both inventories before a single write, and replaces the live ones after
// it succeeds. An error on either side therefore leaves both players unchanged in memory.
error savePlayerTrade(server& zone, const playerTrade& trade, playerInventory side0, playerInventory side1) {
  const gameContent& content = gameTables(zone);
  character* owners[2] = {tradeCharacter(zone, trade.ids[0]), tradeCharacter(zone, trade.ids[1])};
  if (!owners[0] || !owners[1]) return error("player trade: a trading player is not in the zone");
  auto store = itemStoreOf(zone, character{}, playerInventory{});
  if (!store) return store.error();
  store->inventoryPlayers = {trade.ids[0], trade.ids[1]};
  std::array<playerInventory*, 2> sides{&side0, &side1};
  for (std::size_t side = 0; side < 2; ++side) {
    playerInventory& inv = *sides[side];
    // Received items were appended at the end, so the list is put back in order of ID before it is
    // validated.
    std::ranges::sort(inv.Items, {}, &ownedItem::ID);
    // Both sides take the store's last ID, as a trade moves existing items and creates none.
    inv.LastID = store->LastID;
    if (error err = validate(content, inv)) return err;
    store->Players[trade.ids[side]] = references(inv);
    for (const ownedItem& item : allItems(inv)) {
      auto inside = inv.Containers.find(item.ID);
      // Each item is recorded with its contents, or with an empty list if it has no entry in
      // Containers.
      store->Items[item.ID] =
          recordItem(content, item, inside == inv.Containers.end() ? std::vector<ownedItem>{} : inside->second);
    }
  }
  if (error err = writeItemStore(zone, std::move(*store))) return err;
  owners[0]->inventory = box<playerInventory>::of(std::move(side0));
  owners[1]->inventory = box<playerInventory>::of(std::move(side1));
  return {};
}

}  // namespace qv
