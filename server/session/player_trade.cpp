#include "session/player_trade.hpp"

namespace qv {

// stand-in: replaced by trading
bool playerTradeAvailable(const server&, const worldClient& client) { return client.trade != nullptr; }

// stand-in: replaced by trading
void cancelPlayerTrade(server&, worldClient&) {}

// stand-in: replaced by trading
error abortPlayerTrade(server&, worldClient&) { return {}; }

}  // namespace qv
