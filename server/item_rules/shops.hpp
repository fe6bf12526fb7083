#pragma once
// Shop sessions: a shop is a machine of the game content or a vendor NPC
// whose group names a shop template. Using one (or opening a trade with the
// vendor) opens the client's session with the stock of the half hour; the
// trade message then offers items, counts purchases and settles them
// (item_rules/shop_trade.*). The session's functions the other rules call
// are declared in item_rules/sessions.hpp. Zone task only.
#include "gamedata/types.hpp"
#include "protocol/message_types.hpp"
#include "items/inventory.hpp"
#include "task/error.hpp"
#include "world/state.hpp"
#include "protocol/identity_types.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace qv {

// The open shop session of a client (`shop` of `worldClient`).
struct shopTrade {
  std::uint32_t machine = 0;                         // the machine id, or the vendor NPC's id
  std::map<std::uint32_t, ownedItem> items;          // key (lowest free from 0) to the offered item
  std::vector<ShopItem> stock;                       // drawn at the opening, fixed for the session
  std::map<std::uint32_t, std::uint16_t> purchases;  // stock index to the count bought
};

// The stock message of a session: the count, then each entry's template
// pair and quality.
std::vector<std::uint8_t> shopStockPacket(const gameContent& content, std::uint32_t machine,
                                          const std::vector<ShopItem>& stock);

// Ends the session (result 2 aborted, 3 completed) and tells the client; a
// vendor's machine entity is removed from its view.
error finishShop(server& zone, worldClient& client, std::uint32_t result);

}  // namespace qv
