#pragma once
// The input form shared by the stream targets: the first byte is the size of
// the pieces in which the stream arrives (0: all at once), the rest the stream.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

inline std::vector<std::vector<std::uint8_t>> streamPieces(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  const std::size_t piece = data[0] == 0 ? size : data[0];
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t at = 1; at < size; at += piece) {
    const std::size_t n = std::min(piece, size - at);
    out.emplace_back(data + at, data + at + n);
  }
  return out;
}

}  // namespace qv
