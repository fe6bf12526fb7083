#include "session/interest.hpp"

namespace qv {

// Stand-ins until the interest rules are built.
void refreshPlayerInterest(server&, wallTime) {}

gameMessages playerSnapshot(server&, worldClient& client, const character& shown, wallTime) {
  client.players.insert(shown.id);
  return {};
}

gameMessages forgetPlayer(server&, worldClient& client, std::uint32_t player) {
  client.players.erase(player);
  return {messagePacket(removalMessage, characterIdentity, player)};
}

gameMessages updateNPCInterest(server&, worldClient&, wallTime) { return {}; }

}  // namespace qv
