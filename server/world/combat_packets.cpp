#include "world/combat_packets.hpp"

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

gameMessages activeNanoPackets(const character& c, wallTime now) {
  gameMessages out;
  for (const activeNano& n : c.activeNanos) {
    const nanoseconds left = remainingAt(n, now);
    if (left <= nanoseconds(0)) continue;
    // Hundredths of a second, rounded up.
    const auto hundredths = static_cast<std::uint32_t>((left.count() + 9'999'999) / 10'000'000);
    out.push_back(characterAction(c.id, {177, 53019, n.program, n.caster, hundredths}));
  }
  return out;
}

}  // namespace qv
