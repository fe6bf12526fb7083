/*
 * Answers the browser's requests for the data tree, either with a manifest of its files or with a
 * single file or directory listing. Each handler keeps one constant copy of the tree behind a
 * shared pointer, and the coroutine of a request holds that pointer while it runs. Files are read
 * and versions looked up by stored path, while the browser is shown the names that
 * clientFacingName derives from the alias table. A requested path is turned back into a stored one
 * by walking down from the root and comparing folded names one directory at a time.
 */
#include "browser/browser_assets.hpp"

#include "browser/tree_path.hpp"
#include "net/await.hpp"
#include "web/map_player.hpp"
#include "web/serve_content.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace qv {

namespace {

// One code point from the front of `s` (a bad byte counts as itself).
char32_t nextCodePoint(std::string_view& s) {
  // The view must not be empty, as its first byte is read unchecked; sameFoldedName calls this
  // only while both names have bytes left.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 1;
  char32_t cp = b0;
  // 0xC0, 0xC1 and 0xF5 upwards cannot start a valid sequence and keep length one, as does a lead
  // byte whose sequence would run past the end of the view.
  if (b0 >= 0xC2 && b0 <= 0xDF && s.size() >= 2) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF && s.size() >= 3) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4 && s.size() >= 4) {
    n = 4;
    cp = b0 & 0x07;
  }
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      // A broken sequence consumes its lead byte only, so the next call starts at the byte after
      // it.
      n = 1;
      cp = 0xDC00 + b0;  // a lone byte, kept apart from every letter
      break;
    }
    // Each continuation byte adds six bits: C3 89 gives 0x03, then 0x03 << 6 | 0x09 = 0xC9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Stray continuation bytes and cut-off sequences skip the loop and get their marking here. A
  // lone 0xE9 becomes 0xDCE9, so it does not match the letter U+00E9.
  if (n == 1 && b0 >= 0x80) cp = 0xDC00 + b0;
  s.remove_prefix(n);
  return cp;
}

// The lower-case partner of a letter in the folded ranges.
char32_t foldCodePoint(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c == 0x212A) return 'k';     // Kelvin sign
  if (c == 0x017F) return 's';     // long s
  if (c == 0x00B5) return 0x03BC;  // micro sign
  // 0xD7 is the multiplication sign, which has no lower case and must not fold to the division
  // sign at 0xF7.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  // Capitals are even in this range, so 0x0100 becomes 0x0101 and an odd value stays as it is.
  if (c >= 0x0100 && c <= 0x0137) return c | 1;
  // Here the capitals are odd instead: 0x0139 becomes 0x013A, and setting the low bit would leave
  // the pair unmatched.
  if (c >= 0x0139 && c <= 0x0148) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x014A && c <= 0x0177) return c | 1;
  if (c == 0x0178) return 0xFF;
  if (c >= 0x0179 && c <= 0x017E) return (c % 2 == 1) ? c + 1 : c;
  if (c >= 0x0391 && c <= 0x03AB && c != 0x03A2) return c + 32;
  if (c == 0x03C2) return 0x03C3;  // final sigma
  if (c >= 0x0410 && c <= 0x042F) return c + 32;
  // This row lies 80 below its small letters, not 32: 0x0400 becomes 0x0450.
  if (c >= 0x0400 && c <= 0x040F) return c + 80;
  return c;
}

std::string lastAssetElement(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string childPath(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
}

const std::string& assetRoot() {
  static const std::string root = clientTreeName;
  return root;
}

// The stored path of a client-facing path below the root (elements matched
// under case folding through the alias names), nullopt when an element
// matches nothing.
std::optional<std::string> resolveAssetPath(const browserAssetTree& tree, std::string_view path) {
  std::string current = assetRoot();
  while (!path.empty()) {
    const auto end = std::min(path.find('/'), path.size());
    const std::string_view element = path.substr(0, end);
    // Removes the element with its slash, or just the element when it is the last one, so the loop
    // ends on an empty path.
    path.remove_prefix(end == path.size() ? end : end + 1);
    if (element.empty()) continue;
    auto entries = tree.assets.readDir(current);
    // A path that goes on below something that cannot be listed, such as a file, matches nothing.
    if (!entries) return std::nullopt;
    std::optional<std::string> chosen;
    for (const auto& e : *entries) {
      const std::string stored = childPath(current, e.name);
      // Only the last element of the client-facing name is compared, so an aliased entry answers
      // to its alias and not to its stored name. The first match in directory order wins.
      if (sameFoldedName(lastAssetElement(clientFacingName(tree, stored)), element)) {
        chosen = stored;
        break;
      }
    }
    if (!chosen) return std::nullopt;
    current = std::move(*chosen);
  }
  return current;
}

struct manifestEntry {
  std::string name;  // client-facing, "/" after a directory
  std::uint64_t size = 0;
  std::string version;
};

awaitable<void> serveManifest(std::shared_ptr<const browserAssetTree> tree, httpRequest& req, httpResponse& res) {
  // The manifest covers these entries of the root only; anything else there is left out of it,
  // though serveAsset can still reach it.
  static constexpr std::array<std::string_view, 6> tops = {"cd_image", "Setupf",     "fonts",
                                                           "Prefs",    "version.id", "CharCreateCamera.dat"};
  const bool json = req.header("Accept") == "application/json";
  std::vector<manifestEntry> entries;
  for (const auto top : tops) {
    // Entries are gathered before any of the answer is written, so a failing walk yields a plain
    // 500 and no partial list.
    const error err = tree->assets.walk(childPath(assetRoot(), top), [&](const std::string& path, bool isDir) -> error {
      manifestEntry e;
      e.name = clientFacingName(*tree, path);
      if (isDir) {
        e.name += "/";
      } else if (json) {
        // The text form needs names only, so files are read just for the JSON form.
        auto bytes = tree->assets.readFile(path);
        if (!bytes) return bytes.error();
        e.size = bytes->size();
        // Without a modification time the version is the table's entry, looked up by stored path
        // because the client-facing name may be an alias.
        e.version = browserAssetVersion(*tree->versions, path, assetFileInfo{e.size, std::nullopt});
      }
      entries.push_back(std::move(e));
      return {};
    });
    if (err) {
      writePlainError(res, 500, err.message());
      co_return;
    }
  }
  res.setHeader("Content-Type", "text/plain");
  res.setHeader("Cache-Control", "no-cache");
  // One URL has two bodies chosen by Accept, so a cache has to keep them apart.
  res.setHeader("Vary", "Accept");
  std::string out;
  if (json) {
    res.setHeader("Content-Type", "application/json");
    // Sorting puts equal names side by side, which the duplicate check in the loop relies on.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    out = "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0 && entries[i].name == entries[i - 1].name) continue;  // one member per name
      if (out.size() > 1) out += ',';
      out += fmt::format("{}:{{\"size\":{},\"version\":{}}}", jsonString(entries[i].name), entries[i].size,
                         jsonString(entries[i].version));
    }
    out += "}\n";
  } else {
    for (const auto& e : entries) {
      out += e.name;
      out += '\n';
    }
  }
  res.status = 200;
  res.body = std::move(out);
}

awaitable<void> serveAsset(std::shared_ptr<const browserAssetTree> tree, httpRequest& req, httpResponse& res) {
  std::string path(req.pathValue("path"));
  std::replace(path.begin(), path.end(), '\\', '/');
  // The check runs after backslashes have become slashes, so it sees the same path that is
  // resolved. An empty path skips it and names the root.
  if (!path.empty() && !validTreePath(path)) {
    writeNotFound(res);
    co_return;
  }
  const auto stored = resolveAssetPath(*tree, path);
  if (!stored) {
    writeNotFound(res);
    co_return;
  }
  res.setHeader("Cross-Origin-Resource-Policy", "same-origin");
  res.setHeader("Cache-Control", "no-cache");
  if (tree->assets.isDir(*stored)) {
    auto entries = tree->assets.readDir(*stored);
    if (!entries) {
      writePlainError(res, 500, entries.error().message());
      co_return;
    }
    std::string out = "[";
    for (const auto& e : *entries) {
      const std::string child = childPath(*stored, e.name);
      std::uint64_t size = 0;
      if (!e.isDir) {
        // The size is taken from the file's full contents; a directory is listed with size 0.
        auto bytes = tree->assets.readFile(child);
        if (!bytes) {
          writePlainError(res, 500, bytes.error().message());
          co_return;
        }
        size = bytes->size();
      }
      if (out.size() > 1) out += ',';
      out += fmt::format("[{},{},{}]", jsonString(lastAssetElement(clientFacingName(*tree, child))),
                         e.isDir ? "true" : "false", size);
    }
    out += "]\n";
    res.setHeader("X-QV-Directory", "1");
    res.setHeader("Content-Type", "application/json");
    res.status = 200;
    res.body = std::move(out);
    co_return;
  }
  auto bytes = tree->assets.readFile(*stored);
  if (!bytes) {
    writeNotFound(res);
    co_return;
  }
  // The browser wanted a listing: a file is not one.
  if (req.header("X-QV-Directory") == "1") {
    writeNotFound(res);
    co_return;
  }
  const std::string version = browserAssetVersion(*tree->versions, *stored, assetFileInfo{bytes->size(), std::nullopt});
  serveContent(req, res, *stored, version, *bytes);
}

}  // namespace

bool sameFoldedName(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    // Comparing code points lets names of different byte lengths match: the three-byte Kelvin sign
    // equals "k".
    if (foldCodePoint(nextCodePoint(a)) != foldCodePoint(nextCodePoint(b))) return false;
  }
  // Both must be used up, otherwise a name would match any longer one that begins with it.
  return a.empty() && b.empty();
}

std::string browserAssetVersion(const assetTable& versions, std::string_view path, const assetFileInfo& info) {
  // A time of 255 and a size of 16 give "ff-10", with the quotes being part of the tag.
  if (info.modifiedNanos) return fmt::format("\"{:x}-{:x}\"", *info.modifiedNanos, info.size);
  const auto it = versions.find(path);
  return it == versions.end() ? std::string() : it->second;
}

std::string clientFacingName(const browserAssetTree& tree, std::string_view storedPath) {
  std::string_view name = storedPath;
  if (const auto it = tree.aliases->find(storedPath); it != tree.aliases->end()) name = it->second;
  // The slash belongs to the prefix, so the bare root keeps its name, as does a path that merely
  // starts with the same letters.
  const std::string prefix = assetRoot() + "/";
  if (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  return std::string(name);
}

httpHandler browserManifest(browserAssetTree tree) {
  auto shared = std::make_shared<const browserAssetTree>(std::move(tree));
  return [shared](httpRequest& req, httpResponse& res) { return serveManifest(shared, req, res); };
}

httpHandler browserAsset(browserAssetTree tree) {
  auto shared = std::make_shared<const browserAssetTree>(std::move(tree));
  return [shared](httpRequest& req, httpResponse& res) { return serveAsset(shared, req, res); };
}

}  // namespace qv
