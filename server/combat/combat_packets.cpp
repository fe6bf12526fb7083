#include "combat/combat_packets.hpp"

#include "protocol/bytes.hpp"

#include <array>

namespace qv {

namespace {

std::vector<std::uint8_t> characterAction(std::uint32_t id, const std::array<std::uint32_t, 5>& words) {
  std::array<std::uint8_t, 20> body{};
  for (std::size_t i = 0; i < words.size(); ++i) putU32(body, 4 * i, words[i]);
  return messagePacket(characterActionMessage, characterIdentity, id, body);
}

}  // namespace

std::vector<std::uint8_t> deathPacket(const character& c) {
  // The last word is a fixed value the client expects per kind.
  return characterAction(c.id, {99, 0, 0, 0, c.npc ? 6000u : 500u});
}

}  // namespace qv
