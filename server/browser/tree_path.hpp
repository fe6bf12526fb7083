#pragma once
// The names the browser routes accept for files of the embedded tree.
#include <string_view>

namespace qv {

// Whether `path` is a path of the embedded tree: slash-separated elements,
// none empty, "." or "..", so no leading, trailing or doubled slash.
bool validTreePath(std::string_view path);

}  // namespace qv
