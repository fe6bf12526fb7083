#pragma once
// The start-up chunk table: which 1 MiB chunks of the resource database the
// browser client reads before its first screen. It belongs to the database it
// describes, so it is written beside it when the asset tree is generated
// (startup_chunks.txt at the root of the asset tree: the decimal indices
// joined by "," and one newline) and read from there, never kept in code.
#include "assets/embedded_fs.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::uint64_t startupChunkSize = 1 << 20;
inline constexpr std::string_view startupChunksPath = "startup_chunks.txt";

// The indices of a table text: at least one, each a decimal number without
// sign or leading zero, strictly ascending. A final newline is allowed.
result<std::vector<std::uint32_t>> parseStartupChunks(std::string_view text);

// The table of the asset tree `assets` (the embedded tree: "assets/").
result<std::vector<std::uint32_t>> readStartupChunks(const embeddedFS& assets);

}  // namespace qv
