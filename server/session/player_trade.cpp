#include "session/player_trade.hpp"

namespace qv {

// Stand-in until trading is built: no client has a trade.
bool playerTradeAvailable(const server&, const worldClient& client) { return client.trade != nullptr; }

}  // namespace qv
