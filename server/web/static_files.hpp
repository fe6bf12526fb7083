#pragma once
// Files of an embedded tree served over HTTP. The request's path picks the
// file; names are cleaned and checked, never resolved: a ".." element, an
// absolute name or a backslash is refused before the tree is looked at.
#include "assets/embedded_fs.hpp"
#include "net/http.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The name in the tree for a path taken off a static route ("" for the root):
// empty and "." elements dropped; nullopt for a ".." element, a name that
// begins with "/", a backslash or a NUL byte.
std::optional<std::string> cleanStaticName(std::string_view path);

// The content type of a file name by its extension; for an unknown one, what
// its first bytes look like (UTF-8 text or octet stream).
std::string staticContentType(std::string_view name, std::string_view content);

// Answers one file or directory of `fs` for the decoded `path` below the
// route: a file with its content type; a directory asked without a final "/"
// is redirected to it, a file asked with one to its name; a directory listing
// as HTML; 404 for what the tree lacks; 400 "invalid URL path" for a refused
// name.
void serveStatic(const embeddedFS& fs, std::string_view path, const httpRequest& req, httpResponse& res);

// The handler of a static route: `prefix` (a decoded path) is taken off the
// request path and the rest served from `fs` (404 when the path lacks it).
httpHandler staticFiles(embeddedFS fs, std::string prefix);

// The handler for one file of `fs`.
httpHandler staticFile(embeddedFS fs, std::string name);

}  // namespace qv
