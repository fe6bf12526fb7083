// The compaction of profile batches: an accepted batch compacts to itself
// (compaction is idempotent), holds no white space outside its strings and
// never grows.
#include "fuzz_targets.hpp"

#include "browser/browser_profile.hpp"

#include <cstdlib>
#include <string_view>

namespace qv {

int fuzzProfileJSON(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto compact = compactProfileJSON(text);
  if (!compact) return 0;
  if (compact->size() > size || compact->empty()) std::abort();
  const auto again = compactProfileJSON(*compact);
  if (!again || *again != *compact) std::abort();
  bool inString = false;
  for (std::size_t i = 0; i < compact->size(); ++i) {
    const char c = (*compact)[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      std::abort();
    }
  }
  return 0;
}

}  // namespace qv
