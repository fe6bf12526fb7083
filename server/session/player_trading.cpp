#include "session/player_trading.hpp"

namespace qv {

void cancelPlayerTrade(server&, worldClient&) {}

}  // namespace qv
