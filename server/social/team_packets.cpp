#include "social/team_packets.hpp"

namespace qv {

// Stand-ins until the team messages are built: nothing is shown.

gameMessages teamPackets(const server&, const character&) { return {}; }

void queueTeamResources(server&, combatOutbox&, const character&) {}

}  // namespace qv
