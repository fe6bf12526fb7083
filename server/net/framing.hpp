#pragma once
// The frame of the game client's packets on the login and world ports: a
// 16-byte header whose big-endian length (offset 6) counts the whole packet,
// header included, and zero padding up to the next multiple of four on the
// stream. Network layer only.
#include "net/conn.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

inline constexpr std::size_t packetHeaderSize = 16;
// The smallest length a header may carry: every packet has a 4-byte word (the
// opcode of a system packet) after its header.
inline constexpr std::size_t minimumPacketLength = 20;

// The error of a stream that ends inside a packet ("unexpected EOF");
// compared by identity.
const error& unexpectedEndOfStream();

// Reads one packet: its `length` bytes, header included; the padding behind
// it is read and dropped. A stream that ends before a header or exactly
// after one answers endOfStream() (an orderly end); one that ends anywhere
// else inside a packet answers unexpectedEndOfStream(). A length below 20
// fails with "invalid system packet length %d".
awaitable<result<std::vector<std::uint8_t>>> readPacket(netConn& conn);

// The length rounded up to the next multiple of four.
constexpr std::size_t paddedLength(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

// Big-endian access to packet bytes; the caller checks the bounds.
inline std::uint16_t getU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t getU32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         std::uint32_t{b[at + 3]};
}
inline void putU16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void putU32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

}  // namespace qv
