// The flattened resource index over any index file: it either fails with one
// of its texts or answers whole sorted records, one per entry of the chain.
#include "fuzz_targets.hpp"

#include "browser/browser_resources.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace qv {

int fuzzResourceIndex(const std::uint8_t* data, std::size_t size) {
  const std::string_view index(reinterpret_cast<const char*>(data), size);
  auto flat = readBrowserResourceOffsets(index);
  if (!flat) {
    const std::string& m = flat.error().message();
    if (m != "resource index header is truncated" && !m.starts_with("invalid resource index block ") &&
        !m.starts_with("truncated resource index block ")) {
      std::abort();
    }
    return 0;
  }
  if (flat->size() % 12 != 0) std::abort();
  // Every entry lies inside the file, so there are never more records than
  // twelve-byte slots in it.
  if (flat->size() > size) std::abort();
  const auto word = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>((*flat)[at + i])) << (8 * i);
    return v;
  };
  for (std::size_t at = 12; at + 12 <= flat->size(); at += 12) {
    const std::uint64_t before = std::uint64_t{word(at - 12)} << 32 | word(at - 8);
    const std::uint64_t here = std::uint64_t{word(at)} << 32 | word(at + 4);
    if (before > here) std::abort();
  }
  return 0;
}

}  // namespace qv
