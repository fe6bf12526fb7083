// The creation conversation's client packets: the input is the stream the
// creator sends, cut into packets as the connection reads them (a 16-byte
// header whose length at offset 6 counts the whole packet, zero padding to
// four bytes). Every creation request is read or refused with one of its
// two reasons, and what is read follows the layout exactly.
#include "fuzz_targets.hpp"

#include "browser/browser_character.hpp"
#include "browser/browser_creation.hpp"
#include "protocol/bytes.hpp"

#include <cstdlib>
#include <span>

namespace qv {

int fuzzCreationPackets(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> stream(data, size);
  while (stream.size() >= 20) {
    const std::size_t length = getU16(stream, 6);
    if (length < 20 || length > stream.size()) return 0;  // the connection ends here
    const std::span<const std::uint8_t> packet = stream.first(length);
    stream = stream.subspan(std::min(stream.size(), paddedLength(length)));
    if (getU32(packet, 16) != creationOpcode::create) continue;
    const std::span<const std::uint8_t> payload = packet.subspan(20);
    const auto request = parseNativeCreationRequest(payload);
    if (!request) {
      if (request.error() != creationRefusal::malformed && request.error() != creationRefusal::nameRefused)
        std::abort();
      continue;
    }
    if (browserPlayerName(request->name) != request->name) std::abort();
    if (request->profession < 1 || request->profession > 12 || request->build > 2) std::abort();
    if (request->height != 90 && request->height != 100 && request->height != 110) std::abort();
    // The payload ends exactly after the build.
    const std::size_t n = getU32(payload, 45);
    const std::size_t l1 = getU32(payload, 65 + n);
    const std::size_t l2 = getU32(payload, 73 + n + l1);
    if (payload.size() != n + l1 + l2 + 89 || getU32(payload, payload.size() - 4) != request->build) std::abort();
    const auto answer = creationWordPacket(creationOpcode::created, 1);
    if (answer.size() != 24) std::abort();
  }
  return 0;
}

}  // namespace qv
