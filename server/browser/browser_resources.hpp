#pragma once
// The resource database's index flattened for the browser client: one sorted
// table of where every record lies, so that it fetches exactly the chunks a
// record needs. Built once per index version and served from memory.
#include "browser/browser_assets.hpp"
#include "net/http.hpp"
#include "task/error.hpp"
#include "task/signal.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

// The index and data files of the resource database in the asset tree.
inline constexpr std::string_view browserResourceIndexPath =
    "vorlund-assets-14.9.1/cd_image/data/db/ResourceDatabase.idx";
inline constexpr std::string_view browserResourceDataPath =
    "vorlund-assets-14.9.1/cd_image/data/db/ResourceDatabase.dat";

// The index as 12-byte records (type, id, data offset; unsigned 32-bit
// little-endian), sorted by type then id with records of equal keys in
// chain order. Fails with "resource index header is truncated" (under 76
// bytes), "invalid resource index block B" (a block visited twice or within
// 10 bytes of the end) or "truncated resource index block B".
result<std::string> readBrowserResourceOffsets(std::string_view index);

// One flattened index being built or built: its version, and once `ready`
// has closed, the bytes or the failure.
struct browserResourceOffsets {
  std::string version;
  std::shared_ptr<const std::string> offsets;
  error err;
  signal ready;
};

// The slot of the current memo, replaced by compare-and-swap. `build` is
// readBrowserResourceOffsets unless a test counts or holds the builds.
struct browserResourceSlot {
  std::atomic<std::shared_ptr<browserResourceOffsets>> current;
  std::function<result<std::string>(std::string_view)> build = readBrowserResourceOffsets;
};

// The flattened index of this index version, built once however many ask at
// the same time (the others wait for it); a failed build is taken out of the
// slot so that the next request tries again. Blocks while another builds.
result<std::shared_ptr<const std::string>> loadBrowserResourceOffsets(browserResourceSlot& slot, std::string_view index,
                                                                      const std::string& version);

// "GET /browser-resource-index": the flattened index with the index file's
// version as its entity tag (a client holding chunks of another index asks
// with If-Match and gets 412).
httpHandler browserResourceIndex(browserAssetTree tree, std::shared_ptr<browserResourceSlot> slot);

}  // namespace qv
