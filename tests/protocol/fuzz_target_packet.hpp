#pragma once
#include <cstddef>
#include <cstdint>

namespace qv {

// A libFuzzer-style entry point for the later-layout translation. The input
// is one game message from its message type on (type, identity, zero word,
// body): it is decoded as an incoming message of a later client, and, framed
// as a classic packet, translated for one. Aborts when a translated packet
// breaks the frame's rules; answers 0.
int fuzzTargetPacket(const std::uint8_t* data, std::size_t size);

}  // namespace qv
