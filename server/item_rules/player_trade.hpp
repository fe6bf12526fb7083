#pragma once
// Trade between two players of one zone over the trade message: opening,
// offers of items and credits, acceptance, and the completion that moves
// items and credits in one item write (both sides or neither). Offered items
// stay where they are until then; the trade holds copies. Any of the events
// that break a trade (movement, damage, a replacement, leaving the zone, an
// inventory change) ends it through `cancelPlayerTrade` or
// `abortPlayerTrade`; a leave, a deletion and a retirement through
// `endPlayerTrade` (called by `endInteractions`). Zone task only.
#include "items/inventory.hpp"
#include "session/interactions.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace qv {

inline constexpr std::uint32_t tradeRows = 30;

// One open trade, shared by both clients (their `trade` points to it).
// Side 0 opened the trade, side 1 was invited.
struct playerTrade {
  std::array<std::weak_ptr<worldClient>, 2> clients;
  std::array<std::uint32_t, 2> ids{};                       // the two players
  std::array<std::map<std::uint32_t, ownedItem>, 2> items;  // window row (0 to 29) to the offered item
  std::array<std::uint32_t, 2> cash{};
  std::array<bool, 2> accepted{};
};

// Whether the item may change hands: its template is not flagged NoDrop and
// nothing inside it is NoDrop or Unique.
bool tradeableItem(const gameContent& content, const playerInventory& owner, const ownedItem& item);

// A trade message of a player trade (the whole message from its type on).
error handlePlayerTrade(server& zone, const std::shared_ptr<worldClient>& client,
                        std::span<const std::uint8_t> message);

// Whether two clients may trade: both later-layout current clients, ready,
// done loading, free of equipment moves and shops, alive, on one playfield
// and within 5 of each other.
bool playerTradeAvailable(const server& zone, const worldClient& a, const worldClient& b);
// The same for the two clients of the client's trade; false without one.
bool playerTradeAvailable(const server& zone, const worldClient& client);

// The end function of the trade (`worldClient::trade`), by why it ends: a
// connection that leaves and a death cancel it (`cancelPlayerTrade`); a
// deletion cuts it from both clients with no write and no message; a
// mission retirement, whose write already put the offered items back, cuts
// it from both clients. Nothing for other reasons or without a trade.
void endPlayerTrade(server& zone, worldClient& client, interactionEnd why);

// Ends the client's trade, putting offered items back; a failed save is the
// error and the trade stays open. Success without a trade.
error abortPlayerTrade(server& zone, worldClient& client);
// Aborts; a failure is logged and both players are disconnected.
void cancelPlayerTrade(server& zone, worldClient& client);
// Aborts, then sends each side its refusal code.
error rejectPlayerTrade(server& zone, worldClient& client, std::uint32_t code0, std::uint32_t code1);
// Both sides accepted: moves items and credits, or aborts or rejects.
error completePlayerTrade(server& zone, worldClient& client);
// Stores both new inventories in one item write, then installs them.
error savePlayerTrade(server& zone, const playerTrade& trade, playerInventory side0, playerInventory side1);

// The rows of an offer, ascending.
std::vector<std::uint32_t> tradeSlots(const std::map<std::uint32_t, ownedItem>& items);
// Removes rows 0 to n − 1 of `owner`'s offer from the receiver's window,
// stopping at the first failed send.
error clearPeerTradeRows(server& zone, worldClient& receiver, std::uint32_t owner, std::size_t n);

}  // namespace qv
