/*
 * Answers HTTP requests from an embedded file tree. The two handler factories at the end move the
 * tree into shared storage and return a callable that starts a small coroutine for each request;
 * both coroutines end in serveStatic, which cleans the path, then writes a listing, a file, a
 * redirect or an error. Cleaning drops a final slash, so serveStatic reads it from the original
 * path to choose between answering and redirecting. Directories must be viewed with that slash,
 * because the links in a listing are relative.
 */
#include "web/static_files.hpp"

#include "net/await.hpp"
#include "web/html.hpp"
#include "web/router.hpp"

#include <array>
#include <utility>
#include <vector>

namespace qv {

namespace {

// A redirect relative to the request's own path, keeping its query.
void localRedirect(const httpRequest& req, httpResponse& res, std::string location) {
  // The query is appended as it came in the target, still encoded; without one no bare "?" is
  // added.
  if (const auto q = rawQueryOf(req.target); !q.empty()) location += "?" + std::string(q);
  res.status = 301;
  res.setHeader("Location", std::move(location));
}

// Trailing slashes go first, so both "a/b" and "a/b/" give "b"; a path of slashes alone gives an
// empty string.
std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A name as a relative URL path: what is not unreserved or "/" is escaped,
// and a first element with a colon gets "./" so it cannot read as a scheme.
std::string hrefOf(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The byte is unsigned so that c >> 4 stays within 0 to 15 for values above 0x7f: 0xE9 picks
  // hex[14] and hex[9] and becomes "%E9".
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // Without a slash the second find gives npos, which is larger than any colon position. So "a:b"
  // becomes "./a:b", while "x/a:b" stays as it is.
  const auto colon = out.find(':');
  if (colon != std::string::npos && colon < out.find('/')) out = "./" + out;
  return out;
}

// Only the first 512 bytes are examined. Bytes from 0x80 up pass without a check that they form
// valid UTF-8, and empty content counts as text.
bool looksLikeText(std::string_view content) {
  const std::string_view head = content.substr(0, 512);
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return false;
    if (c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> cleanStaticName(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out;
  while (!path.empty()) {
    // For the last element find gives npos, which min turns into the remaining length; the next
    // step then has no slash to skip.
    const auto end = std::min(path.find('/'), path.size());
    const std::string_view element = path.substr(0, end);
    path.remove_prefix(end == path.size() ? end : end + 1);
    // Whole elements are compared, so "a/../b" is refused but "a..b" is an ordinary name.
    // "a//./b/" comes out as "a/b".
    if (element == "..") return std::nullopt;
    if (element.empty() || element == ".") continue;
    if (!out.empty()) out += '/';
    out += element;
  }
  return out;
}

std::string staticContentType(std::string_view name, std::string_view content) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> types{{
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".bin", "application/octet-stream"},
  }};
  // Looking at the last element alone keeps a dot in a directory from counting: "v1.2/readme" has
  // no extension and is judged by its content.
  const auto base = lastElement(name);
  if (const auto dot = base.rfind('.'); dot != std::string::npos) {
    std::string ext = base.substr(dot);
    // The table is in lower case, so "LOGO.PNG" is found as ".png".
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : types) {
      if (e == ext) return std::string(type);
    }
  }
  return looksLikeText(content) ? "text/plain; charset=utf-8" : "application/octet-stream";
}

void serveStatic(const embeddedFS& fs, std::string_view path, const httpRequest& req, httpResponse& res) {
  const auto name = cleanStaticName(path);
  if (!name) {
    writePlainError(res, 400, "invalid URL path");
    return;
  }
  const bool slash = path.empty() || path.ends_with('/');
  // An empty cleaned name is the root and is treated as a directory without asking the tree.
  if (name->empty() || fs.isDir(*name)) {
    if (!slash) {
      // The target is relative to the parent of the requested path: "/s/docs" is sent to "docs/",
      // which resolves to "/s/docs/". Without this step a listing link "a.txt" would resolve to
      // "/s/a.txt".
      localRedirect(req, res, lastElement(path) + "/");
      return;
    }
    auto entries = fs.readDir(*name);
    if (!entries) {
      writeNotFound(res);
      return;
    }
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : *entries) {
      const std::string shown = e.name + (e.isDir ? "/" : "");
      // Both escapes are needed for the link: hrefOf leaves "&" and "'" alone because URLs allow
      // them, and htmlEscape then makes the result fit the attribute.
      body += "<a href=\"" + htmlEscape(hrefOf(shown)) + "\">" + htmlEscape(shown) + "</a>\n";
    }
    body += "</pre>\n";
    res.status = 200;
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.body = std::move(body);
    return;
  }
  auto content = fs.readFile(*name);
  if (!content) {
    writeNotFound(res);
    return;
  }
  if (slash) {
    // A final slash makes the file look like a directory to the browser, so the way back goes up
    // one step: "/s/a.txt/" with "../a.txt" gives "/s/a.txt".
    localRedirect(req, res, "../" + lastElement(path));
    return;
  }
  res.status = 200;
  res.setHeader("Content-Type", staticContentType(*name, *content));
  res.body = std::string(*content);
}

namespace {

// The tree and prefix are taken by value so that the coroutine frame owns them; req and res are
// references and must outlive the coroutine.
awaitable<void> serveStaticRoute(std::shared_ptr<const embeddedFS> fs, std::string prefix, httpRequest& req,
                                 httpResponse& res) {
  const std::string path = requestPath(req);
  if (!path.starts_with(prefix)) {
    writeNotFound(res);
    co_return;
  }
  serveStatic(*fs, std::string_view(path).substr(prefix.size()), req, res);
  co_return;
}

// The request path plays no part in choosing the file. The configured name passes through the same
// cleaning and directory checks as a path from a route.
awaitable<void> serveOneFile(std::shared_ptr<const embeddedFS> fs, std::string name, httpRequest& req,
                             httpResponse& res) {
  serveStatic(*fs, name, req, res);
  co_return;
}

}  // namespace

httpHandler staticFiles(embeddedFS fs, std::string prefix) {
  auto tree = std::make_shared<const embeddedFS>(std::move(fs));
  return [tree, prefix = std::move(prefix)](httpRequest& req, httpResponse& res) {
    return serveStaticRoute(tree, prefix, req, res);
  };
}

httpHandler staticFile(embeddedFS fs, std::string name) {
  auto tree = std::make_shared<const embeddedFS>(std::move(fs));
  return [tree, name = std::move(name)](httpRequest& req, httpResponse& res) {
    return serveOneFile(tree, name, req, res);
  };
}

}  // namespace qv
