#include "combat/nano_casts.hpp"

namespace qv {

// Stand-in until nano casting is built: no client has a pending cast.
void abortNano(server&, worldClient&, wallTime, combatOutbox&) {}

}  // namespace qv
