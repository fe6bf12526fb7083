#pragma once
// Which files of a registered directory go into the embedded archive. The
// packer and the asset version table share this rule, so that every embedded
// client file has a version and no version names a file left out.
#include <filesystem>
#include <string>

namespace qv::tools {

// Source files of the build, and the folder's own README, that may sit beside data files.
inline bool isBuildSource(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  const std::string ext = p.extension().string();
  return name == "CMakeLists.txt" || name == "README.md" || name.starts_with(".") || ext == ".cpp" || ext == ".hpp" ||
         ext == ".h" || ext == ".in";
}

// Whether a regular file at `rel` (relative to its registered directory,
// slash-separated) is packed.
inline bool isPacked(const std::filesystem::path& file, const std::string& rel) {
  return !isBuildSource(file) && !rel.starts_with(".") && rel.find("/.") == std::string::npos;
}

}  // namespace qv::tools
