/*
 * Runs one input through both directions of the later layout. It is first decoded in place as an
 * incoming message, whose size must not change, then copied behind a 20-byte classic header and
 * translated. A refused translation is a normal result, so the frame checks apply to successful
 * ones.
 */
#include "protocol/fuzz_target_packet.hpp"

#include "protocol/bytes.hpp"
#include "protocol/later_layout.hpp"

#include <cstdlib>
#include <vector>

namespace qv {

int fuzzTargetPacket(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> message(data, data + size);

  std::vector<std::uint8_t> incoming = message;
  decodeInventory1491(incoming);
  if (incoming.size() != message.size()) std::abort();

  const std::size_t length = 20 + size;
  // More than 65,515 input bytes would overflow the 16-bit length field.
  if (length > 0xFFFF) return 0;
  std::vector<std::uint8_t> packet(20);
  putU16(packet, 0, 1);
  putU16(packet, 2, 10);
  putU16(packet, 4, 1);
  putU16(packet, 6, static_cast<std::uint16_t>(length));
  putU32(packet, 8, 2);
  putU32(packet, 12, 1);
  packet.insert(packet.end(), message.begin(), message.end());
  const auto out = targetPacket(packet, wallTime{});
  if (out) {
    // A later packet is padded to four bytes behind its length field.
    if (out->size() < 29 || out->size() % 4 != 0) std::abort();
    const std::size_t laterLength = getU16(*out, 6);
    if (laterLength > out->size() || out->size() - laterLength >= 4) std::abort();
  }
  return 0;
}

}  // namespace qv
