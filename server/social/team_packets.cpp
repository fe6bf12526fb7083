#include "social/team_packets.hpp"

namespace qv {

// stand-in: replaced by the team messages
gameMessages teamPackets(const server&, const character&) { return {}; }

// stand-in: replaced by the team messages
void queueTeamResources(server&, combatOutbox&, const character&) {}

}  // namespace qv
