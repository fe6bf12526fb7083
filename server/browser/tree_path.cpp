/*
 * Checks a path element by element: "a//b" fails at its empty middle element, "a/" at its empty
 * last one.
 */
#include "browser/tree_path.hpp"

namespace qv {

bool validTreePath(std::string_view path) {
  if (path.empty()) return false;
  while (true) {
    const auto slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace qv
