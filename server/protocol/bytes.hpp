#pragma once
// Big-endian access to packet bytes at a known offset. The caller checks the
// bounds; where the input comes from outside, read through `packetReader`.
#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <span>

namespace qv {

// The length rounded up to the next multiple of four (the padding of packets).
constexpr std::size_t paddedLength(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

inline std::uint16_t getU16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t getU32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         std::uint32_t{b[at + 3]};
}
// One byte swap and one store each where the machine is little-endian: the
// builders of a crowd's first picture write millions of these.
inline void putU16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint16_t be = __builtin_bswap16(v);
    std::memcpy(b.data() + at, &be, sizeof be);
  } else {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
  }
}
inline void putU32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint32_t be = __builtin_bswap32(v);
    std::memcpy(b.data() + at, &be, sizeof be);
  } else {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
  }
}

}  // namespace qv
