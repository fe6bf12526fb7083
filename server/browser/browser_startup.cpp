/*
 * Reads the chunk table once, when the handler is made, and answers each request from that result.
 * browserStartup stores either the parsed indices or the table's error in one shared state, which
 * stays const afterwards, so concurrent requests read it without a lock. serveStartup then reads
 * the database, checks that it reaches the last chunk and adds one view per index.
 */
#include "browser/browser_startup.hpp"

#include "browser/browser_resources.hpp"
#include "net/await.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

namespace qv {

namespace {

struct startupState {
  browserAssetTree tree;
  error tableError;  // the chunk table could not be read
  std::vector<std::uint32_t> chunks;
  std::string chunkList;  // "X-QV-Chunks"
};

awaitable<void> serveStartup(std::shared_ptr<const startupState> st, httpRequest&, httpResponse& res) {
  if (st->tableError) {
    writePlainError(res, 500, st->tableError.message());
    co_return;
  }
  auto data = st->tree.assets.readFile(browserResourceDataPath);
  if (!data) {
    writePlainError(res, 500, data.error().message());
    co_return;
  }
  // The indices ascend, so the last one sets the size needed: a last chunk of 4 needs 5 * 1048576
  // = 5242880 bytes. Widening before the + 1 keeps index 4294967295 from wrapping to 0. Past this
  // check, each substr below starts inside the data and yields a whole chunk.
  const std::uint64_t needed = st->chunks.empty() ? 0 : (std::uint64_t{st->chunks.back()} + 1) * browserChunkSize;
  if (data->size() < needed) {
    writePlainError(res, 500, "Resource database is too small for startup chunks");
    co_return;
  }
  res.setHeader("X-QV-Chunks", st->chunkList);
  res.setHeader("X-QV-Asset-Version", browserAssetVersion(*st->tree.versions, browserResourceDataPath,
                                                          assetFileInfo{data->size(), std::nullopt}));
  res.setHeader("Content-Type", "application/octet-stream");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("Cross-Origin-Resource-Policy", "same-origin");
  res.status = 200;
  // Views of the embedded file: HEAD gets their length, GET their bytes.
  res.bodyViews.reserve(st->chunks.size());
  for (const std::uint32_t chunk : st->chunks) {
    res.bodyViews.push_back(data->substr(std::uint64_t{chunk} * browserChunkSize, browserChunkSize));
  }
}

}  // namespace

result<std::vector<std::uint32_t>> parseStartupChunks(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.empty()) return fail(errorf("start-up chunk table: empty"));
  std::vector<std::uint32_t> out;
  std::size_t at = 0;
  while (true) {
    // In "0,3,7" with `at` 2, the comma at 3 gives "3". After a trailing comma `at` equals the
    // size, so the number is empty and refused.
    const auto comma = text.find(',', at);
    const std::string_view number = text.substr(at, comma == std::string_view::npos ? comma : comma - at);
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // from_chars stops at the first character that is no digit, so the end check refuses "3x";
    // `ec` catches values past 32 bits.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
        (!out.empty() && v <= out.back())) {
      return fail(errorf("start-up chunk table: \"{}\" is not the next chunk", number));
    }
    out.push_back(v);
    if (comma == std::string_view::npos) return out;
    at = comma + 1;
  }
}

httpHandler browserStartup(browserAssetTree tree) {
  auto st = std::make_shared<startupState>();
  st->tree = std::move(tree);
  auto text = st->tree.assets.readFile(startupChunkTablePath);
  // A failed read becomes the same kind of result as a failed parse, so one branch below keeps
  // either error.
  auto table = text ? parseStartupChunks(*text) : result<std::vector<std::uint32_t>>(fail(text.error()));
  if (table) {
    st->chunks = std::move(*table);
  } else {
    st->tableError = table.error();
  }
  for (std::size_t i = 0; i < st->chunks.size(); ++i) {
    if (i > 0) st->chunkList += ',';
    st->chunkList += std::to_string(st->chunks[i]);
  }
  std::shared_ptr<const startupState> shared = std::move(st);
  return [shared](httpRequest& req, httpResponse& res) { return serveStartup(shared, req, res); };
}

}  // namespace qv
