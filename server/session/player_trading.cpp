#include "session/player_trading.hpp"

namespace qv {

// stand-in: replaced by trading
void cancelPlayerTrade(server&, worldClient&) {}

}  // namespace qv
