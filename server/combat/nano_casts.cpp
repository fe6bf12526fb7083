#include "combat/nano_casts.hpp"

namespace qv {

// Stand-ins until nano casting and the death message are built: no client
// has a pending cast, and nothing is shown.

void abortNano(server&, worldClient&, wallTime, combatOutbox&) {}

std::vector<std::uint8_t> deathPacket(const character&) { return {}; }

}  // namespace qv
