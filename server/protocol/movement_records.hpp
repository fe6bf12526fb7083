#pragma once
// The movement records of the two client generations. The server works with
// the native records (big-endian, full width):
//   base record, 32 bytes: u32 action, f32 x, y, z, f32 quaternion x, y, z, w;
//   movement record, 40 bytes: the base record, f32 angle, 4 zero bytes.
// The 14.9.1 client packs them into fixed point:
//   base record, 15 bytes: action byte, u16 x·8, i16 y·16, u16 z·8, four i16
//   quaternion components ·2^14;
//   movement record, 17 bytes: the base record, i16 angle·2^11.
#include "task/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qv {

inline constexpr std::size_t nativeMovementBaseSize = 32;
inline constexpr std::size_t nativeMovementSize = 40;
inline constexpr std::size_t movementBaseSize1491 = 15;
inline constexpr std::size_t movementSize1491 = 17;

// A native record of at least 32 bytes to the 15-byte record. Each value is
// scaled in single precision, truncated toward zero and written as its low 16
// bits; a value with no 32-bit integer (out of range, not a number) writes 0.
// The action byte is the action word's low byte, not masked.
result<std::array<std::uint8_t, movementBaseSize1491>> encodeMovementBase1491(std::span<const std::uint8_t> native);
// A native record of at least 36 bytes to the 17-byte record (the angle at 32).
result<std::array<std::uint8_t, movementSize1491>> encodeMovement1491(std::span<const std::uint8_t> native);

// The first 15 bytes to a native base record. The action is the byte's low
// 7 bits; the quaternion is normalised, so a record of four zero components
// decodes to not-a-number components (the movement handler decides what to do
// with it).
result<std::array<std::uint8_t, nativeMovementBaseSize>> decodeMovementBase1491(std::span<const std::uint8_t> later);
// The first 17 bytes to a native movement record (angle, then a zero word).
result<std::array<std::uint8_t, nativeMovementSize>> decodeMovement1491(std::span<const std::uint8_t> later);

}  // namespace qv
