/*
 * Reads, checks and answers use messages. The checks read through useWord, which turns a missing
 * word into 0, so useWordsHold tests the length first to keep a zero from standing for missing
 * data. takeUseSequence changes the client as it checks, so a second call with the same message
 * fails.
 */
#include "item_rules/use_message.hpp"

#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "world/output.hpp"
#include "world/acting_player.hpp"

#include <algorithm>

namespace qv {

std::uint32_t useWord(std::span<const std::uint8_t> message, std::size_t at) {
  return message.size() >= at + 4 ? getU32(message, at) : 0;
}

bool useWordsHold(const worldClient& client, std::span<const std::uint8_t> m, bool flagMayBeZero) {
  if (m.size() != useMessageLength) return false;
  const std::uint32_t flag = useWord(m, 28);
  return useWord(m, 4) == characterIdentity && useWord(m, 8) == client.id && useWord(m, 16) == 0 &&
         useWord(m, 24) == 3 && (flag == 1 || (flagMayBeZero && flag == 0)) && useWord(m, 32) == characterIdentity &&
         useWord(m, 36) == client.id;
}

bool takeUseSequence(worldClient& client, std::span<const std::uint8_t> m) {
  const std::uint32_t sequence = useWord(m, 20);
  // With 7 stored, 5 and 7 are refused and 9 is taken, after which a late 8 is refused too.
  if (sequence <= client.useSequence) return false;
  client.useSequence = sequence;
  return true;
}

std::vector<std::uint8_t> useReplyPacket(std::uint32_t player, std::span<const std::uint8_t> m, std::uint32_t status) {
  std::vector<std::uint8_t> body(32);
  // A 48-byte message fills the body; a 40-byte one supplies 24 bytes and leaves the last 8 zero.
  const std::size_t n = std::min<std::size_t>(32, m.size() > 16 ? m.size() - 16 : 0);
  std::copy_n(m.begin() + 16, n, body.begin());
  putU32(body, 0, status);
  return messagePacket(useMessage, characterIdentity, player, body);
}

error sendUseReply(server& zone, worldClient& client, std::span<const std::uint8_t> m, bool accepted) {
  return send(client, useReplyPacket(client.id, m, accepted ? useAccepted : useRefused), zone.clock->wallNow());
}

}  // namespace qv
