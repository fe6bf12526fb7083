#pragma once
// Whether a player-to-player trade may go on (ending one is in
// session/player_trading.hpp).
#include "world/state.hpp"

namespace qv {

// Whether the client's trade may go on (both parties still in reach); false
// without a trade.
bool playerTradeAvailable(const server& zone, const worldClient& client);

}  // namespace qv
