/*
 * Escapes text for HTML in one pass over the input, with htmlEscape as a wrapper around the
 * appending form. Inserted references are not scanned again, so their own "&" stays as it is.
 */
#include "web/html.hpp"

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

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedHTML(out, text);
  return out;
}

}  // namespace qv
