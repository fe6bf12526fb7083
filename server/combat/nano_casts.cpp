#include "combat/nano_casts.hpp"

namespace qv {

// Stand-ins until nano casting and the nano effects are built: no client has
// a pending cast, and no character a running effect to show.
void abortNano(server&, worldClient&, wallTime, combatOutbox&) {}

gameMessages activeNanoPackets(const character&, wallTime) { return {}; }

}  // namespace qv
