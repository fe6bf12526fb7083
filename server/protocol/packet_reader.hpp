#pragma once
// Bounds-checked big-endian reading of packet bytes, and the matching writer.
//
// A reader never reads past the end of its bytes. The first read that does
// not fit fails the reader: the error names what was read and where, the
// offset stays at the start of that read, and every later read answers zero
// (or an empty span) without replacing the first error. Decoders can thus
// read a whole record and check `ok()` once.
#include "protocol/bytes.hpp"
#include "task/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

class packetReader {
 public:
  explicit packetReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint8_t u8(std::string_view what);
  std::uint16_t u16(std::string_view what);
  std::int16_t i16(std::string_view what);
  std::uint32_t u32(std::string_view what);
  std::int32_t i32(std::string_view what);
  float f32(std::string_view what);
  // The next n bytes, a view into the reader's bytes.
  std::span<const std::uint8_t> bytes(std::size_t n, std::string_view what);
  // A field of a big-endian length (8, 16 or 32 bits) and that many bytes;
  // a failure leaves the offset before the length.
  std::span<const std::uint8_t> prefixed8(std::string_view what);
  std::span<const std::uint8_t> prefixed16(std::string_view what);
  std::span<const std::uint8_t> prefixed32(std::string_view what);

  void skip(std::size_t n, std::string_view what);
  // Moves to an absolute offset; the end itself is a valid position.
  void seek(std::size_t offset, std::string_view what);

  bool ok() const { return err_.ok(); }
  const error& err() const { return err_; }
  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return bytes_.size() - offset_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  // Whether n more bytes can be read; records the failure otherwise.
  bool take(std::size_t n, std::string_view what);
  std::span<const std::uint8_t> prefixed(std::size_t width, std::string_view what);

  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  error err_;
};

// Appends big-endian values to a growing buffer. The buffer's size is the
// room made so far and only the first size() bytes are written: a value costs
// one room check, not a vector insert (the builders of a crowd's first
// picture write hundreds of thousands of them).
class packetWriter {
 public:
  packetWriter() = default;
  explicit packetWriter(std::size_t capacity) : out_(capacity) {}

  void u8(std::uint8_t v) { *room(1) = v; }
  void u16(std::uint16_t v) { putU16({room(2), 2}, 0, v); }
  void u32(std::uint32_t v) { putU32({room(4), 4}, 0, v); }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void f32(float v);
  void bytes(std::span<const std::uint8_t> b) {
    if (!b.empty()) std::memcpy(room(b.size()), b.data(), b.size());
  }
  // A block of known size: copied without a call.
  template <std::size_t N>
  void bytes(const std::array<std::uint8_t, N>& b) {
    std::memcpy(room(N), b.data(), N);
  }
  void zeros(std::size_t n) {
    if (n != 0) std::memset(room(n), 0, n);
  }
  // Makes room for `n` more bytes at once, without touching it: the room is
  // made ready a piece at a time as values fill it, so a generous estimate
  // (a crowd's first picture) costs no pages it does not write.
  void reserve(std::size_t n) {
    if (out_.capacity() - used_ < n) out_.reserve(used_ + n);
  }
  // Overwrites a word already written.
  void patchU32(std::size_t at, std::uint32_t v);

  std::size_t size() const { return used_; }
  std::span<std::uint8_t> written() { return {out_.data(), used_}; }
  std::span<const std::uint8_t> written() const { return {out_.data(), used_}; }
  std::vector<std::uint8_t> take() {
    out_.resize(used_);
    used_ = 0;
    return std::move(out_);
  }

 private:
  std::uint8_t* room(std::size_t n) {
    if (out_.size() - used_ < n) grow(n);
    std::uint8_t* p = out_.data() + used_;
    used_ += n;
    return p;
  }
  void grow(std::size_t n);

  std::vector<std::uint8_t> out_;
  std::size_t used_ = 0;
};

}  // namespace qv
