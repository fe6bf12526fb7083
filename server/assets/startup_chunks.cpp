/*
 * Turns a comma-separated table into strictly ascending 32-bit chunk indices, failing on the first
 * bad word instead of skipping it.
 */
#include "assets/startup_chunks.hpp"

#include <algorithm>

namespace qv {

result<std::vector<std::uint32_t>> parseStartupChunks(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::uint32_t> chunks;
  std::size_t at = 0;
  for (;;) {
    // Without a further comma the word runs to the end of the text. Empty text or a trailing comma
    // yields an empty word, which is refused.
    const std::size_t end = std::min(text.find(',', at), text.size());
    const std::string_view word = text.substr(at, end - at);
    if (word.empty() || word.size() > 10 || (word.size() > 1 && word[0] == '0') ||
        word.find_first_not_of("0123456789") != std::string_view::npos)
      return fail(errorf("start-up chunk table: bad chunk index \"{}\"", word));
    // Ten digits at most fit easily in 64 bits, so 4294967296 is seen as too large instead of
    // wrapping to 0.
    std::uint64_t value = 0;
    for (const char c : word) value = value * 10 + std::uint64_t(c - '0');
    if (value > 0xFFFFFFFFu) return fail(errorf("start-up chunk table: bad chunk index \"{}\"", word));
    if (!chunks.empty() && value <= chunks.back())
      return fail(errorf("start-up chunk table: chunk {} does not follow {}", value, chunks.back()));
    chunks.push_back(static_cast<std::uint32_t>(value));
    if (end == text.size()) return chunks;
    at = end + 1;
  }
}

result<std::vector<std::uint32_t>> readStartupChunks(const embeddedFS& assets) {
  auto text = assets.readFile(startupChunksPath);
  if (!text) return fail(text.error());
  return parseStartupChunks(*text);
}

}  // namespace qv
