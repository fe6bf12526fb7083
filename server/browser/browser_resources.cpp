/*
 * Flattens a chained resource index into one sorted table and serves it over HTTP. A request reads
 * the index file, derives its version and asks the slot for the table of that version; the first
 * to ask builds it on its own thread and the others wait on the entry's signal. The slot holds one
 * entry at a time, so a new version replaces the old, while responses still sending the old table
 * keep it through their shared pointer.
 */
#include "browser/browser_resources.hpp"

#include "net/await.hpp"
#include "web/serve_content.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

namespace qv {

namespace {

std::uint32_t indexLE32(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  // Only the top byte needs the cast: shifted by 24 as an int, a value from 0x80 up would not fit.
  // The bytes 10 00 00 80 give 0x80000010. The caller checks that four bytes are there.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t indexBE32(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

void putIndexLE32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8 & 0xff);
  out += static_cast<char>(v >> 16 & 0xff);
  out += static_cast<char>(v >> 24 & 0xff);
}

struct indexRecord {
  std::uint32_t type;
  std::uint32_t id;
  std::uint32_t offset;
};

awaitable<void> serveResourceIndex(std::shared_ptr<const browserAssetTree> tree,
                                   std::shared_ptr<browserResourceSlot> slot, httpRequest& req, httpResponse& res) {
  auto index = tree->assets.readFile(browserResourceIndexPath);
  if (!index) {
    writePlainError(res, 500, index.error().message());
    co_return;
  }
  const std::string version =
      browserAssetVersion(*tree->versions, browserResourceIndexPath, assetFileInfo{index->size(), std::nullopt});
  // A view into `index`, which stays in this coroutine's frame until the build that reads it is
  // done.
  const std::string_view bytes = *index;
  // A first build sorts the whole index: off the network threads. The work
  // is a named value: g++ 12 destroys a temporary argument of a coroutine twice.
  auto build = [slot, bytes, version] { return loadBrowserResourceOffsets(*slot, bytes, version); };
  auto offsets = co_await offload(std::move(build));
  if (!offsets) {
    writePlainError(res, 500, offsets.error().message());
    co_return;
  }
  res.setHeader("Content-Type", "application/octet-stream");
  res.setHeader("Cache-Control", "no-cache");
  const std::string_view view = **offsets;
  // The shared pointer goes along with the view, so that the bytes have an owner even when the
  // slot moves on to another version.
  serveContent(req, res, "resource-offsets.bin", version, view, *offsets);
}

}  // namespace

result<std::string> readBrowserResourceOffsets(std::string_view index) {
  // The offset of the first block is the four bytes at 72, so 76 bytes are the least that can be
  // read.
  if (index.size() < 76) return fail(errorf("resource index header is truncated"));
  std::vector<indexRecord> records;
  std::set<std::uint32_t> visited;
  for (std::uint32_t block = indexLE32(index, 72); block != 0; block = indexLE32(index, block)) {
    // The visited set ends a chain that loops back on itself. The bound keeps the block's count,
    // at bytes 8 and 9, inside the file, and the size is compared with 10 first so that the
    // subtraction cannot wrap.
    if (visited.contains(block) || index.size() < 10 || block > index.size() - 10) {
      return fail(errorf("invalid resource index block {}", block));
    }
    visited.insert(block);
    const std::uint32_t n = static_cast<unsigned char>(index[block + 8]) |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(index[block + 9])) << 8;
    // Added up in 64 bits, so a large offset cannot wrap past the check. A block at 100 with 3
    // records needs 100 + 18 + 36 = 154 bytes.
    if (index.size() < std::uint64_t{block} + 18 + 12 * std::uint64_t{n}) {
      return fail(errorf("truncated resource index block {}", block));
    }
    records.reserve(records.size() + n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::size_t at = std::size_t{block} + 18 + 12 * std::size_t{i};
      // The byte orders differ within one record: the data offset in its first four bytes is
      // little-endian, the type and id after it are big-endian.
      records.push_back({indexBE32(index, at + 4), indexBE32(index, at + 8), indexLE32(index, at)});
    }
    // The next offset is read from the block's first four bytes, which the
    // check above keeps inside the file.
  }
  // The sort must be stable: records with the same type and id keep the order in which the chain
  // gave them.
  std::stable_sort(records.begin(), records.end(), [](const indexRecord& a, const indexRecord& b) {
    return a.type != b.type ? a.type < b.type : a.id < b.id;
  });
  std::string out;
  out.reserve(records.size() * 12);
  for (const auto& r : records) {
    putIndexLE32(out, r.type);
    putIndexLE32(out, r.id);
    putIndexLE32(out, r.offset);
  }
  return out;
}

result<std::shared_ptr<const std::string>> loadBrowserResourceOffsets(browserResourceSlot& slot, std::string_view index,
                                                                      const std::string& version) {
  while (true) {
    std::shared_ptr<browserResourceOffsets> seen = slot.current.load();
    if (seen && seen->version == version) {
      // The entry may still be under construction; its offsets and err are read only after the
      // signal has closed. Waiters on a failed build get that build's error and do not try again
      // themselves.
      seen->ready.wait();
      if (seen->err) return fail(seen->err);
      return seen->offsets;
    }
    auto mine = std::make_shared<browserResourceOffsets>();
    mine->version = version;
    // Swaps only if the slot still holds what was seen. The loser of a race goes round again and,
    // for the same version, finds the winner's entry and waits on it.
    if (!slot.current.compare_exchange_strong(seen, mine)) continue;  // another request got there first
    auto built = slot.build(index);
    if (built) {
      mine->offsets = std::make_shared<const std::string>(std::move(*built));
    } else {
      mine->err = built.error();
      // Not remembered: the next request builds again.
      std::shared_ptr<browserResourceOffsets> expected = mine;
      // Clears the slot only if this entry is still in it, so an entry that has since replaced it
      // stays.
      slot.current.compare_exchange_strong(expected, nullptr);
    }
    // Closed last, after the result is set and a failed entry is out of the slot, and on failure
    // too, or the waiters would block for good.
    mine->ready.close();
    if (mine->err) return fail(mine->err);
    return mine->offsets;
  }
}

httpHandler browserResourceIndex(browserAssetTree tree, std::shared_ptr<browserResourceSlot> slot) {
  auto shared = std::make_shared<const browserAssetTree>(std::move(tree));
  return [shared, slot](httpRequest& req, httpResponse& res) { return serveResourceIndex(shared, slot, req, res); };
}

}  // namespace qv
