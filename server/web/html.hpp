#pragma once
// Text for HTML pages.
#include <string>
#include <string_view>

namespace qv {

// `&`, `'`, `<`, `>` and `"` as character references.
std::string htmlEscape(std::string_view text);
// The same, appended to `out`.
void appendEscapedHTML(std::string& out, std::string_view text);

}  // namespace qv
