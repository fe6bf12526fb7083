/*
 * Packs messages back to back in one writer and cuts them apart again by their recorded starts.
 * Each adding method records the buffer's current size before it writes, so a message ends where
 * the next begins and no lengths are stored. Reading messages back needs the buffer, so it has to
 * happen before takeBytes hands it over.
 */
#include "protocol/packed_messages.hpp"

#include "protocol/envelope.hpp"

namespace qv {

// Both amounts are additional to what is already held, not totals.
void packedMessages::reserve(std::size_t messages, std::size_t bytes) {
  starts_.reserve(starts_.size() + messages);
  bytes_.reserve(bytes);
}

void packedMessages::add(std::span<const std::uint8_t> message) {
  if (message.empty()) return;
  starts_.push_back(bytes_.size());
  bytes_.bytes(message);
}

void packedMessages::add(const gameMessages& messages) {
  for (const auto& m : messages) add(m);
}

void packedMessages::message(std::uint32_t messageType, std::uint32_t identityType, std::uint32_t identityInstance,
                             std::span<const std::uint8_t> body) {
  starts_.push_back(bytes_.size());
  writeMessagePacket(bytes_, messageType, identityType, identityInstance, body);
}

void packedMessages::characterStat(std::uint32_t characterID, std::uint32_t stat, std::uint32_t value) {
  // Both blocks of known size: the picture of a crowd holds some sixteen thousand.
  const auto body = characterStatBody(stat, value);
  starts_.push_back(bytes_.size());
  // The length given to the header counts the header itself plus the body.
  bytes_.bytes(messageHeader(messageHeaderSize + body.size(), characterStatMessage, characterIdentity, characterID));
  bytes_.bytes(body);
}

// i must be below size(). With starts 0 and 20 in a 50-byte buffer, message 0 is bytes 0 to 19 and
// message 1 is bytes 20 to 49.
std::span<const std::uint8_t> packedMessages::operator[](std::size_t i) const {
  const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
  return bytes_.written().subspan(starts_[i], end - starts_[i]);
}

std::vector<std::span<const std::uint8_t>> packedMessages::views() const {
  std::vector<std::span<const std::uint8_t>> out;
  out.reserve(starts_.size());
  for (std::size_t i = 0; i < starts_.size(); ++i) out.push_back((*this)[i]);
  return out;
}

gameMessages packedMessages::messages() const {
  gameMessages out;
  out.reserve(starts_.size());
  for (std::size_t i = 0; i < starts_.size(); ++i) {
    const auto m = (*this)[i];
    out.emplace_back(m.begin(), m.end());
  }
  return out;
}

}  // namespace qv
