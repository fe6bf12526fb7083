#include "combat/fights.hpp"

namespace qv {

void cancelCombat(server&, std::uint32_t, combatOutbox&) {}

error pauseActiveNanos(server&, character&, wallTime) { return {}; }

gameMessages activeNanoPackets(const character&, wallTime) { return {}; }

std::int32_t attackRating(const server&, const character&) { return 0; }

}  // namespace qv
