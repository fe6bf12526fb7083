#include "item_rules/shop_trade.hpp"

#include "item_rules/handlers.hpp"
#include "item_rules/sessions.hpp"
#include "item_rules/trade_items.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "session/player_trade.hpp"

namespace qv {

namespace {

constexpr std::size_t tradeMessageLength = 40;

}  // namespace

error handleTrade(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message) {
  if (message.size() != tradeMessageLength) return error("invalid trade length");
  auto registered = zone.clients.find(client->id);
  if (!client->target || registered == zone.clients.end() || registered->second != client || !client->ready ||
      client->loading)
    return {};
  if (getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id || getU32(message, 16) != 1)
    return {};
  const std::uint32_t action = getU32(message, 20);
  const tradeIdentity first{getU32(message, 24), getU32(message, 28)};
  const tradeIdentity second{getU32(message, 32), getU32(message, 36)};
  if (action == 0 && first[0] == characterIdentity && second == tradeIdentity{0, 0}) {
    auto named = zone.characters.find(first[1]);
    if (named != zone.characters.end() && named->second && named->second->npc) {
      auto machine = shopMachine(zone, *client, first[1]);
      if (machine && canUseShop(zone, *client, *machine)) return startShop(zone, *client, first[1], *machine);
      return {};
    }
    return handlePlayerTrade(zone, client, message);
  }
  if (action == 0 || client->trade) return handlePlayerTrade(zone, client, message);
  if (!client->shop) return {};
  return handleShopTrade(zone, client, message);
}

// stand-in: replaced by shops
error handleShopTrade(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
