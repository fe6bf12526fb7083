#pragma once
// The digest that identifies the build of the embedded browser client. Its
// cache validators change whenever any client file does.
#include "assets/embedded_fs.hpp"
#include "task/error.hpp"

#include <string>

namespace qv {

// Lower-case hex SHA-256 over every file under client/ of `assets` (the asset
// tree), in the tree's walk order; each file adds its path in the tree (such
// as "client/index.html"), a line break and its bytes. A tree that cannot be
// walked or a file that cannot be read is an error.
result<std::string> computeClientDigest(const embeddedFS& assets);

// Computes the process-wide digest; called once, before the server starts.
error loadClientDigest(const embeddedFS& assets);
// The process-wide digest (empty before loadClientDigest).
const std::string& clientDigest();

}  // namespace qv
