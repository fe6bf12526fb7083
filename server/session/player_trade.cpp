#include "session/player_trade.hpp"

namespace qv {

// Stand-ins until trading is built: no client has a trade.

bool playerTradeAvailable(const server&, const worldClient& client) { return client.trade != nullptr; }

void cancelPlayerTrade(server&, worldClient&) {}

}  // namespace qv
