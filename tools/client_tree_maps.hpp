#pragma once
// The generated map imagery of the asset tree: from the readable description
// client_tree/maps.yaml, the tile manifest maps/manifest.json with its PNG
// tiles, and favicon.ico at the asset tree's root.
#include <filesystem>

namespace qv::tools {

// Writes maps/ and favicon.ico into `root`. Throws std::runtime_error on a bad
// description.
void generateMaps(const std::filesystem::path& description, const std::filesystem::path& root);

}  // namespace qv::tools
