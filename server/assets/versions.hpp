#pragma once
// The asset version table of the client data tree: an HTTP entity tag for
// every embedded client file, so that browsers can cache and revalidate the
// files they download. Built when the program is built; read-only.
#include <map>
#include <string>

namespace qv {

// The embedded directory of the game client's data tree; table keys start
// with it and a slash.
inline constexpr const char* clientTreeName = "vorlund-assets-14.9.1";

using assetTable = std::map<std::string, std::string, std::less<>>;

// Embedded path (e.g. "vorlund-assets-14.9.1/version.id") to its strong entity
// tag: the SHA-256 of the file's bytes as 64 lower-case hex digits, in double
// quotes. Files with identical bytes share a tag. Nothing outside the client
// data tree has a row.
const assetTable& Versions();

// Embedded path to the path the game client knows the file by, for the one
// file stored under another name; a path without a row is its own client path.
const assetTable& PathAliases();

namespace detail {
struct assetVersionRow {
  const char* path;
  const char* tag;
};
// Generated at build time; ends with a row of null pointers.
extern const assetVersionRow assetVersionRows[];
}  // namespace detail

}  // namespace qv
