#pragma once
// Player-to-player trade as the rest of the sessions see it. Trades cannot be
// opened yet, so the body does the least its contract asks; the trade rules
// replace it.
#include "world/state.hpp"

namespace qv {

// Ends the client's open player trade, if it has one.
void cancelPlayerTrade(server& zone, worldClient& client);

}  // namespace qv
