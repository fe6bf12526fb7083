#include "combat/nano_casts.hpp"

namespace qv {

// stand-in: replaced by nano casting
void abortNano(server&, worldClient&, wallTime, combatOutbox&) {}

}  // namespace qv
