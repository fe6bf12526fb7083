#include "session/character_packets.hpp"

namespace qv {

// Stand-ins until the packet layouts are built.
std::vector<std::uint8_t> characterPacket(const server&, const character& c) {
  return messagePacket(characterMessage, characterIdentity, c.id);
}

std::vector<std::uint8_t> characterTitlePacket(const server&, const character&) { return {}; }

std::vector<std::uint8_t> fullCharacterPacket(const server&, const character&, wallTime) { return {}; }

gameMessages playerCombatStatPackets(const server&, const character&) { return {}; }

}  // namespace qv
