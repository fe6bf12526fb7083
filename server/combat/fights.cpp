#include "combat/fights.hpp"

namespace qv {

// stand-in: replaced by fights
void cancelCombat(server&, std::uint32_t, combatOutbox&) {}

// stand-in: replaced by the nano effects
error pauseActiveNanos(server&, character&, wallTime) { return {}; }

// stand-in: replaced by fights
std::int32_t attackRating(const server&, const character&) { return 0; }

}  // namespace qv
