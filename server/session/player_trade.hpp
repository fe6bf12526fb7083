#pragma once
// Player-to-player trade as the rest of the sessions see it: whether one may
// go on, and its end.
#include "task/error.hpp"
#include "world/state.hpp"

namespace qv {

// Whether the client's trade may go on (both parties still in reach); false
// without a trade.
bool playerTradeAvailable(const server& zone, const worldClient& client);

// Ends the client's open player trade, if it has one.
void cancelPlayerTrade(server& zone, worldClient& client);

// Aborts the client's open player trade for an item change of its own: the
// offers go back and both sides are told. A failed save or send is the error.
error abortPlayerTrade(server& zone, worldClient& client);

}  // namespace qv
