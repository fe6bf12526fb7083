#pragma once
// What other rules ask of a player-to-player trade.
#include "world/state.hpp"

namespace qv {

// Whether the client's trade may go on (both parties still in reach); false
// without a trade.
bool playerTradeAvailable(const server& zone, const worldClient& client);

// Ends the client's trade for both parties.
void cancelPlayerTrade(server& zone, worldClient& client);

}  // namespace qv
