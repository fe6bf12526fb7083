#pragma once
// The start-up chunks of the resource database in one answer: the chunks the
// browser client reads before its first screen, so that it does not wait for
// hundreds of small requests.
#include "browser/browser_assets.hpp"
#include "net/http.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv {

// The size of one chunk of the resource database.
inline constexpr std::uint64_t browserChunkSize = 1 << 20;

// The start-up chunk table in the asset tree, generated with the client
// data tree: the chunk indices in decimal joined by ",", then a newline.
inline constexpr std::string_view startupChunkTablePath = "startup_chunks.txt";

// The indices of a chunk table; an error unless they are strictly ascending
// 32-bit whole numbers (a final newline allowed).
result<std::vector<std::uint32_t>> parseStartupChunks(std::string_view text);

// "GET /browser-startup": the chunks of the tree's chunk table (indices of
// the database's 1 MiB chunks) one after another, named by "X-QV-Chunks" and
// versioned by "X-QV-Asset-Version" (the database's entity tag). The chunks
// are sent as views of the embedded file, never copied; a client that goes
// away ends the answer at the next write. A table that cannot be read
// answers 500 with its error.
httpHandler browserStartup(browserAssetTree tree);

}  // namespace qv
