#include "console/html_writer.hpp"

namespace qv {

void appendEscapedHTML(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
}

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedHTML(out, text);
  return out;
}

std::string_view shownName(std::string_view name) {
  const auto first = name.find_first_not_of(" \t\n\v\f\r");
  return first == std::string_view::npos ? std::string_view("(empty)") : name;
}

}  // namespace qv
