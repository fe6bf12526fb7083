#include "console/html_writer.hpp"

namespace qv {

std::string_view shownName(std::string_view name) {
  const auto first = name.find_first_not_of(" \t\n\v\f\r");
  return first == std::string_view::npos ? std::string_view("(empty)") : name;
}

}  // namespace qv
