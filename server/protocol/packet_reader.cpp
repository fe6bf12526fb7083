/*
 * Reads big-endian values through one bounds check, take(), and holds the slower parts of the
 * writer. The numeric reads go through u8, u16 or u32, and the signed and float forms only
 * reinterpret those bits. Once an error is set, reads, skips and seeks leave the offset where it
 * is. The writer's inline methods call grow() only when the prepared room runs out.
 */
#include "protocol/packet_reader.hpp"

#include "protocol/bytes.hpp"

#include <algorithm>
#include <bit>

namespace qv {

// Comparing n with remaining() instead of adding it to the offset means that a huge n cannot wrap
// round and pass. After a failure even n = 0 is refused.
bool packetReader::take(std::size_t n, std::string_view what) {
  if (!err_.ok()) return false;
  if (n <= remaining()) return true;
  err_ = errorf("short read of {} at offset {}: {} bytes needed, {} left", what, offset_, n, remaining());
  return false;
}

std::uint8_t packetReader::u8(std::string_view what) {
  if (!take(1, what)) return 0;
  return bytes_[offset_++];
}

std::uint16_t packetReader::u16(std::string_view what) {
  if (!take(2, what)) return 0;
  const std::uint16_t v = getU16(bytes_, offset_);
  offset_ += 2;
  return v;
}

std::int16_t packetReader::i16(std::string_view what) { return static_cast<std::int16_t>(u16(what)); }

std::uint32_t packetReader::u32(std::string_view what) {
  if (!take(4, what)) return 0;
  const std::uint32_t v = getU32(bytes_, offset_);
  offset_ += 4;
  return v;
}

std::int32_t packetReader::i32(std::string_view what) { return static_cast<std::int32_t>(u32(what)); }

float packetReader::f32(std::string_view what) { return std::bit_cast<float>(u32(what)); }

std::span<const std::uint8_t> packetReader::bytes(std::size_t n, std::string_view what) {
  if (!take(n, what)) return {};
  const auto b = bytes_.subspan(offset_, n);
  offset_ += n;
  return b;
}

// width must be 1, 2 or 4, as any other value is read as a 32-bit length.
std::span<const std::uint8_t> packetReader::prefixed(std::size_t width, std::string_view what) {
  const std::size_t start = offset_;
  const std::uint32_t n = width == 1 ? u8(what) : width == 2 ? u16(what) : u32(what);
  if (!err_.ok()) return {};
  if (n > remaining()) {
    // Report the whole field, so that the offset names where it began.
    offset_ = start;
    // This take is certain to fail and is called for its error. A 16-bit length of 8 at offset 10
    // with 5 bytes after it reports 10 bytes needed, 7 left.
    take(width + std::size_t{n}, what);
    return {};
  }
  return bytes(n, what);
}

std::span<const std::uint8_t> packetReader::prefixed8(std::string_view what) { return prefixed(1, what); }
std::span<const std::uint8_t> packetReader::prefixed16(std::string_view what) { return prefixed(2, what); }
std::span<const std::uint8_t> packetReader::prefixed32(std::string_view what) { return prefixed(4, what); }

void packetReader::skip(std::size_t n, std::string_view what) {
  if (take(n, what)) offset_ += n;
}

void packetReader::seek(std::size_t offset, std::string_view what) {
  if (!err_.ok()) return;
  if (offset > bytes_.size()) {
    err_ = errorf("seek to {} at offset {}: past the end of {} bytes", what, offset, bytes_.size());
    return;
  }
  offset_ = offset;
}

void packetWriter::grow(std::size_t n) {
  // The room written next is zeroed (as resize does) a piece at a time within
  // the capacity, so that a reservation's untouched pages stay untouched.
  constexpr std::size_t piece = 16 * 1024;
  // At least doubling the capacity keeps repeated small writes from reallocating each time. A
  // reallocation moves the buffer, so spans from written() do not survive it.
  if (out_.capacity() - used_ < n) out_.reserve(std::max({out_.capacity() * 2, used_ + n, std::size_t{64}}));
  // The capacity already covers used_ + n, so the cap cannot cut the request short. After
  // reserving 1,000,000 bytes, a first 4-byte write prepares 16384 bytes; in an empty writer it
  // prepares the 64 just reserved, or slightly more if the vector allocated more.
  out_.resize(std::min(out_.capacity(), std::max(used_ + n, out_.size() + piece)));
}

void packetWriter::f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }

void packetWriter::patchU32(std::size_t at, std::uint32_t v) { putU32(written(), at, v); }

}  // namespace qv
