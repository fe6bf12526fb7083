// Packs directories into one archive with an index, linked into the executable
// with .incbin. Usage: pack_embedded OUT PREFIX=DIR... (a PREFIX written
// "^PREFIX" replaces what the directories before it put there).
// Source files of the build (C++, CMake) found in a directory are skipped.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "embed_rules.hpp"

namespace fs = std::filesystem;

template <typename T>
static void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

static int pack(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: pack_embedded OUT PREFIX=DIR...\n";
    return 2;
  }
  std::map<std::string, fs::path> files;  // archive path -> source
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::cerr << "pack_embedded: expected PREFIX=DIR, got " << arg << "\n";
      return 2;
    }
    std::string prefix = arg.substr(0, eq);
    const fs::path dir = arg.substr(eq + 1);
    // "^PREFIX=DIR": DIR takes the place of whatever earlier directories put
    // under PREFIX (an operator's own browser client instead of the shipped one).
    if (prefix.starts_with('^')) {
      prefix.erase(0, 1);
      std::erase_if(files, [&prefix](const auto& f) { return f.first.starts_with(prefix + "/"); });
    }
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), dir).generic_string();
      if (!qv::tools::isPacked(e.path(), rel)) continue;
      const std::string path = prefix.empty() ? rel : prefix + "/" + rel;
      if (!files.emplace(path, e.path()).second) {
        std::cerr << "pack_embedded: " << path << " given twice\n";
        return 1;
      }
    }
  }
  std::string index = "QVEA0001";
  put<std::uint64_t>(index, files.size());
  std::uint64_t indexSize = index.size();
  for (const auto& [path, _] : files) indexSize += 20 + path.size();
  indexSize = (indexSize + 15) / 16 * 16;
  std::string data;
  for (const auto& [path, src] : files) {
    std::ifstream in(src, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!in) {
      std::cerr << "pack_embedded: cannot read " << src << "\n";
      return 1;
    }
    const std::string content = ss.str();
    put<std::uint32_t>(index, static_cast<std::uint32_t>(path.size()));
    put<std::uint64_t>(index, indexSize + data.size());
    put<std::uint64_t>(index, content.size());
    index += path;
    data += content;
    // Keep every file 16-byte aligned so binary readers may view it in place.
    data.append((16 - data.size() % 16) % 16, '\0');
  }
  // The index was sized (to a 16-byte boundary) before it was written.
  index.append(indexSize - index.size(), '\0');
  if (index.size() != indexSize) {
    std::cerr << "pack_embedded: index size mismatch\n";
    return 1;
  }
  const std::string tmp = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << index << data;
    // Closing flushes; a failure there (disk full) must not leave a short
    // archive in place.
    out.close();
    if (!out) {
      std::cerr << "pack_embedded: cannot write " << tmp << "\n";
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return 1;
    }
  }
  fs::rename(tmp, argv[1]);
  return 0;
}

int main(int argc, char** argv) {
  // A directory that cannot be walked, or a rename that fails, is reported
  // like any other failure instead of ending in an uncaught exception.
  try {
    return pack(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "pack_embedded: " << e.what() << "\n";
    return 1;
  }
}
