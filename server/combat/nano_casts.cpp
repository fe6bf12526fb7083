#include "combat/nano_casts.hpp"

namespace qv {

// stand-in: replaced by nano casting
void abortNano(server&, worldClient&, wallTime, combatOutbox&) {}

// stand-in: replaced by the nano effects
gameMessages activeNanoPackets(const character&, wallTime) { return {}; }

}  // namespace qv
