#pragma once
// A little-endian reader over a byte view that never reads past its end:
// every read says whether the bytes were there.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace qv {

class byteReader {
 public:
  explicit byteReader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }

  template <typename T>
  requires std::is_arithmetic_v<T>
  bool read(T& out) {
    if (remaining() < sizeof(T)) return false;
    if constexpr (std::is_floating_point_v<T>) {
      using bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
      bits b = 0;
      read(b);
      out = std::bit_cast<T>(b);
    } else {
      std::uint64_t u = 0;
      for (std::size_t i = 0; i < sizeof(T); ++i) {
        u |= std::uint64_t(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
      }
      out = static_cast<T>(static_cast<std::make_unsigned_t<T>>(u));
      pos_ += sizeof(T);
    }
    return true;
  }

  bool bytes(std::size_t n, std::string_view& out) {
    if (remaining() < n) return false;
    out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }

  bool skip(std::size_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// A little-endian value at `offset` of `bytes`; false when it does not fit.
template <typename T>
bool readAt(std::string_view bytes, std::size_t offset, T& out) {
  if (offset > bytes.size()) return false;
  byteReader r(bytes.substr(offset));
  return r.read(out);
}

}  // namespace qv
