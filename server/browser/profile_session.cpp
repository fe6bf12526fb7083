#include "browser/profile_session.hpp"

#include <re2/re2.h>

namespace qv {

bool validProfileSessionID(std::string_view id) {
  // Compiled once; RE2 matching is safe from many threads at once.
  static const RE2 pattern("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), pattern);
}

}  // namespace qv
