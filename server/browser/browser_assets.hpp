#pragma once
// The game client's data tree for the browser client, file by file: the
// asset route (case-insensitive names, directory listings, ranges and
// validators) and the manifest of every file with its size and version.
#include "assets/embedded_fs.hpp"
#include "assets/versions.hpp"
#include "net/http.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The data tree as the browser routes read it: the asset tree (the client
// data tree under clientTreeName, the browser client under "client"), its
// version table and its alias table (the shipped ones unless a test gives
// its own).
struct browserAssetTree {
  embeddedFS assets;
  const assetTable* versions = &Versions();
  const assetTable* aliases = &PathAliases();
};

// What the version of a file depends on: its size and, for a file on disk,
// its modification time (embedded files have none).
struct assetFileInfo {
  std::uint64_t size = 0;
  std::optional<std::int64_t> modifiedNanos;  // since 1970-01-01 UTC
};

// The entity tag of a file: "\"<mtime hex>-<size hex>\"" for a file with a
// modification time, else the version table's entry for its full stored
// path ("" when the table has none).
std::string browserAssetVersion(const assetTable& versions, std::string_view path, const assetFileInfo& info);

// Whether two names are equal under Unicode simple case folding (ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic letters, the Kelvin sign
// and the long s).
bool sameFoldedName(std::string_view a, std::string_view b);

// The name the browser uses for a stored path below the asset root: the
// alias's when the path has one, without the root and its slash.
std::string clientFacingName(const browserAssetTree& tree, std::string_view storedPath);

// "GET /browser-manifest": every directory and file of the data tree, as
// lines ("dir/" for a directory) or, for "Accept: application/json" exactly,
// a JSON object of name to {"size","version"}.
httpHandler browserManifest(browserAssetTree tree);

// "GET /browser-assets/{path...}": a file of the data tree by its
// client-facing path (backslashes read as slashes, letters in any case), or a
// directory as a JSON list of [name, isDir, size] marked "X-QV-Directory: 1".
httpHandler browserAsset(browserAssetTree tree);

}  // namespace qv
