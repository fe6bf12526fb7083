/*
 * Converts movement records between the native floating-point layout and the packed fixed-point
 * one. Both encoders run encodeBase and both decoders run decodeBase; the movement variants then
 * read the angle from the same reader, which the base step has left just past the base fields. A
 * short input is noticed only at the final ok() check, and the partly filled array is then dropped
 * in favour of the reader's error.
 */
#include "protocol/movement_records.hpp"

#include "protocol/bytes.hpp"
#include "protocol/packet_reader.hpp"

#include <bit>
#include <cmath>

namespace qv {
namespace {

// The low 16 bits of v truncated to a 32-bit integer. Converting a float
// outside that range is undefined in C++; such a value (and NaN) gives 0.
std::uint16_t fixed16(float v) {
  // The test is negated because NaN fails both comparisons. 2147483648 is exact as a float, so the
  // upper bound is strict.
  if (!(v >= -2147483648.0f && v < 2147483648.0f)) return 0;
  // Going through the signed type keeps negative values in two's complement: -1.5 becomes -1 and
  // is written as 0xFFFF.
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
}

template <std::size_t N>
void putF32(std::array<std::uint8_t, N>& out, std::size_t at, float v) {
  putU32(out, at, std::bit_cast<std::uint32_t>(v));
}

// Reads the base fields of a native record and writes their 15-byte form
// into out; the reader's error reports a short record.
template <std::size_t N>
void encodeBase(packetReader& r, std::array<std::uint8_t, N>& out) {
  out[0] = static_cast<std::uint8_t>(r.u32("movement action"));
  const float x = r.f32("movement x");
  const float y = r.f32("movement y");
  const float z = r.f32("movement z");
  // With x = 100.3 the product 802.4 is written as 802, which decodes to 100.25.
  putU16(out, 1, fixed16(x * 8.0f));
  putU16(out, 3, fixed16(y * 16.0f));
  putU16(out, 5, fixed16(z * 8.0f));
  for (std::size_t i = 0; i < 4; ++i) putU16(out, 7 + 2 * i, fixed16(r.f32("movement rotation") * 16384.0f));
}

template <std::size_t N>
void decodeBase(packetReader& r, std::array<std::uint8_t, N>& out) {
  putU32(out, 0, r.u8("movement action") & 0x7Fu);
  // x and z are read unsigned, giving 0 to 8191.875; y is signed, giving -2048 to 2047.9375.
  putF32(out, 4, static_cast<float>(r.u16("movement x")) * 0.125f);
  putF32(out, 8, static_cast<float>(r.i16("movement y")) * 0.0625f);
  putF32(out, 12, static_cast<float>(r.u16("movement z")) * 0.125f);
  std::array<float, 4> q{};
  double sum = 0;
  for (auto& c : q) {
    c = static_cast<float>(r.i16("movement rotation")) * (1.0f / 16384.0f);
    sum += static_cast<double>(c) * static_cast<double>(c);
  }
  // Truncation to steps of 1/16384 shifts the length, so the components are divided by it: raw 0,
  // 0, 0, 8192 reads as 0.5 and comes out as 1.
  const auto n = static_cast<float>(std::sqrt(sum));
  for (std::size_t i = 0; i < 4; ++i) putF32(out, 16 + 4 * i, q[i] / n);
}

}  // namespace

result<std::array<std::uint8_t, movementBaseSize1491>> encodeMovementBase1491(std::span<const std::uint8_t> native) {
  packetReader r(native);
  std::array<std::uint8_t, movementBaseSize1491> out{};
  encodeBase(r, out);
  if (!r.ok()) return fail(r.err());
  return out;
}

result<std::array<std::uint8_t, movementSize1491>> encodeMovement1491(std::span<const std::uint8_t> native) {
  packetReader r(native);
  std::array<std::uint8_t, movementSize1491> out{};
  encodeBase(r, out);
  putU16(out, 15, fixed16(r.f32("movement angle") * 2048.0f));
  if (!r.ok()) return fail(r.err());
  return out;
}

result<std::array<std::uint8_t, nativeMovementBaseSize>> decodeMovementBase1491(std::span<const std::uint8_t> later) {
  packetReader r(later);
  std::array<std::uint8_t, nativeMovementBaseSize> out{};
  decodeBase(r, out);
  if (!r.ok()) return fail(r.err());
  return out;
}

result<std::array<std::uint8_t, nativeMovementSize>> decodeMovement1491(std::span<const std::uint8_t> later) {
  packetReader r(later);
  std::array<std::uint8_t, nativeMovementSize> out{};
  decodeBase(r, out);
  // Bytes 36 to 39 keep the zeros from the array's initialisation.
  putF32(out, 32, static_cast<float>(r.i16("movement angle")) * (1.0f / 2048.0f));
  if (!r.ok()) return fail(r.err());
  return out;
}

}  // namespace qv
