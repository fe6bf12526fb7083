#pragma once
// The generated world geometry of the client data tree: from the readable
// descriptions client_tree/world.yaml and client_tree/zone_links.yaml, the
// geometry records of the resource database and the two files at the root of
// the asset tree (terrain.bin, zone_links.yaml).
#include "geometry_writer.hpp"

#include <filesystem>
#include <vector>

namespace qv::tools {

// Appends the geometry records to `records` and writes terrain.bin and
// zone_links.yaml into `root`. Throws std::runtime_error on a bad description.
void generateWorld(const std::filesystem::path& source, std::vector<resourceRecord>& records,
                   const std::filesystem::path& root);

}  // namespace qv::tools
