#pragma once
// The source tree's root, for tests that read files of the tree (the build
// defines QV_SOURCE_ROOT for every test program).
#include <filesystem>

namespace qv::test {

inline std::filesystem::path sourceRoot() { return QV_SOURCE_ROOT; }

}  // namespace qv::test
