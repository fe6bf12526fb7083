#include "combat/nano_casts.hpp"

namespace qv {

// Stand-ins until nano casting and the nano and death messages are built: no
// client has a pending cast, and nothing is shown.

void abortNano(server&, worldClient&, wallTime, combatOutbox&) {}

gameMessages activeNanoPackets(const character&, wallTime) { return {}; }

std::vector<std::uint8_t> deathPacket(const character&) { return {}; }

}  // namespace qv
