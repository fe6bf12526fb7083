#pragma once
// A small client data tree with its version and alias tables, and a
// resource index writer, for the browser route tests.
#include "assets/versions.hpp"
#include "browser/browser_assets.hpp"
#include "browser/browser_resources.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qv::testing {

inline const std::string assetRootPrefix = std::string(clientTreeName) + "/";
inline const std::string storedHelp = assetRootPrefix + "cd_image/text/help/What _s-This General Help.txt";

// A version that names its path: 64 hex digits in quotes.
inline std::string fixtureVersion(std::size_t n) {
  std::string hex = std::to_string(n);
  return "\"" + std::string(64 - hex.size(), 'a') + hex + "\"";
}

// One index block: entries (data offset, type, id).
struct indexBlock {
  std::uint32_t next = 0;
  std::vector<std::array<std::uint32_t, 3>> entries;
};

inline void putLE(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}
inline void putBE(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * (3 - i)) & 0xff);
}

// An index file: a 76-byte header naming `first`, then each block at its
// offset (the file grows to hold it).
inline std::string resourceIndex(std::uint32_t first, const std::map<std::uint32_t, indexBlock>& blocks,
                                 std::size_t minSize = 76) {
  std::string s(minSize, '\0');
  putLE(s, 72, first);
  for (const auto& [at, b] : blocks) {
    const std::size_t end = at + 18 + 12 * b.entries.size();
    if (s.size() < end) s.resize(end, '\0');
    putLE(s, at, b.next);
    s[at + 8] = static_cast<char>(b.entries.size() & 0xff);
    s[at + 9] = static_cast<char>(b.entries.size() >> 8);
    for (std::size_t i = 0; i < b.entries.size(); ++i) {
      putLE(s, at + 18 + 12 * i, b.entries[i][0]);
      putBE(s, at + 22 + 12 * i, b.entries[i][1]);
      putBE(s, at + 26 + 12 * i, b.entries[i][2]);
    }
  }
  return s;
}

// The flattened records of a served index.
inline std::vector<std::array<std::uint32_t, 3>> flatRecords(const std::string& bytes) {
  std::vector<std::array<std::uint32_t, 3>> out;
  const auto le = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
  };
  for (std::size_t at = 0; at + 12 <= bytes.size(); at += 12) out.push_back({le(at), le(at + 4), le(at + 8)});
  return out;
}

// The tree: the six top-level entries, the help file under its stored name,
// a resource database; every file with a version, the help file aliased.
struct assetFixture {
  std::map<std::string, std::string> files;
  assetTable versions;
  assetTable aliases;

  explicit assetFixture(std::string index = resourceIndex(0, {}), std::string data = "0123456789") {
    files = {
        {assetRootPrefix + "cd_image/data/db/ResourceDatabase.idx", std::move(index)},
        {assetRootPrefix + "cd_image/data/db/ResourceDatabase.dat", std::move(data)},
        {storedHelp, "help text"},
        {assetRootPrefix + "cd_image/text/help/index.txt", "index"},
        {assetRootPrefix + "cd_image/readme<&>.txt", "0123456789"},
        {assetRootPrefix + "Setupf/setup.cfg", "setup"},
        {assetRootPrefix + "fonts/fonts.cfg", "fonts"},
        {assetRootPrefix + "Prefs/Prefs.xml", "<prefs/>"},
        {assetRootPrefix + "version.id", "14.9.1\n"},
        {assetRootPrefix + "CharCreateCamera.dat", "camera"},
        {"client/index.html", "page"},
    };
    std::size_t n = 0;
    for (const auto& [path, _] : files) {
      if (path.starts_with(assetRootPrefix)) versions[path] = fixtureVersion(++n);
    }
    aliases[storedHelp] = assetRootPrefix + "cd_image/text/help/What 's-This General Help.txt";
  }
  browserAssetTree tree() const { return browserAssetTree{embeddedFS::fromFiles(files), &versions, &aliases}; }
};

}  // namespace qv::testing
