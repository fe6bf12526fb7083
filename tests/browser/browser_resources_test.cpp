// The flattened resource index: its order, the failures of a broken chain,
// the memo that builds each version once, and the route's validators.
#include "browser/browser_resources.hpp"

#include "asset_fixture.hpp"
#include "web/serve.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

namespace qv {
namespace {

using testing::flatRecords;
using testing::indexBlock;
using testing::makeRequest;
using testing::resourceIndex;
using testing::serveOnce;

using record = std::array<std::uint32_t, 3>;

// The fixture gives entries as (offset, type, id) and the table turns them round: {30, 5, 1}
// becomes {5, 1, 30}. The chain starts at block 200 and goes on to 100, so for the duplicate (5,
// 1) offset 20 comes before 30. A signed comparison would wrongly put type 0x80000000 first.
TEST(ResourceOffsets, SortedByTypeThenIdKeepingChainOrder) {
  // Two blocks, the second first in the file; (5, 1) in both; ids and types
  // with the high bit set.
  const std::string index =
      resourceIndex(200, {{100, indexBlock{0, {{30, 5, 1}, {31, 0x80000000u, 2}, {32, 1, 0xffffffffu}}}},
                          {200, indexBlock{100, {{20, 5, 1}, {21, 1, 7}, {22, 5, 0}}}}});
  auto flat = readBrowserResourceOffsets(index);
  ASSERT_TRUE(flat) << flat.error().message();
  EXPECT_EQ(flat->size(), 6u * 12);
  // Records are (type, id, offset).
  const std::vector<record> want = {{1, 7, 21}, {1, 0xffffffffu, 32}, {5, 0, 22},
                                    {5, 1, 20}, {5, 1, 30},           {0x80000000u, 2, 31}};
  EXPECT_EQ(flatRecords(*flat), want);
  // No blocks at all.
  auto empty = readBrowserResourceOffsets(resourceIndex(0, {}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(ResourceOffsets, BrokenChainsFailWithTheBlockTheyNamed) {
  struct brokenCase {
    std::string index;
    std::string message;
  };
  std::string shortBlock = resourceIndex(100, {{100, indexBlock{0, {{1, 2, 3}}}}});
  // Cuts the file at byte 129, 29 bytes into the block, so the block's start is there but its one
  // entry is not whole.
  shortBlock.resize(100 + 18 + 11);
  // The two chains that come back on themselves, 100 to 200 to 100 and 100 to 100, must end in an
  // error and not a loop. At 79 bytes, block 70 has only 9 bytes left.
  const std::vector<brokenCase> cases = {
      {std::string(75, '\0'), "resource index header is truncated"},
      {resourceIndex(100, {{100, indexBlock{200, {}}}, {200, indexBlock{100, {}}}}),
       "invalid resource index block 100"},
      {resourceIndex(100, {{100, indexBlock{100, {}}}}), "invalid resource index block 100"},
      // A block within ten bytes of the end, or past it.
      {resourceIndex(70, {}, 79), "invalid resource index block 70"},
      {resourceIndex(4000000000u, {}), "invalid resource index block 4000000000"},
      {shortBlock, "truncated resource index block 100"},
  };
  for (const auto& c : cases) {
    auto flat = readBrowserResourceOffsets(c.index);
    ASSERT_FALSE(flat) << c.message;
    EXPECT_EQ(flat.error().message(), c.message);
  }
}

TEST(ResourceOffsets, EachVersionIsBuiltOnceAndAFailureIsNotKept) {
  browserResourceSlot slot;
  std::atomic<int> builds{0};
  // Holds the build until both calls have been launched. The second call may arrive during the
  // build or after it, and one build must serve it either way. Once counted down the latch stays
  // open, so the later builds do not wait.
  std::latch release(1);
  slot.build = [&](std::string_view index) {
    ++builds;
    release.wait();
    return readBrowserResourceOffsets(index);
  };
  const std::string index = resourceIndex(100, {{100, indexBlock{0, {{9, 1, 2}}}}});
  auto first = std::async(std::launch::async, [&] { return loadBrowserResourceOffsets(slot, index, "\"v1\""); });
  auto second = std::async(std::launch::async, [&] { return loadBrowserResourceOffsets(slot, index, "\"v1\""); });
  release.count_down();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(a->get(), b->get());  // the same bytes, shared
  EXPECT_EQ(flatRecords(**a), (std::vector<record>{{1, 2, 9}}));
  // Another version builds again; a failing one is built anew each time.
  ASSERT_TRUE(loadBrowserResourceOffsets(slot, index, "\"v2\""));
  EXPECT_EQ(builds.load(), 2);
  for (int i = 0; i < 2; ++i) {
    auto bad = loadBrowserResourceOffsets(slot, "short", "\"v3\"");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "resource index header is truncated");
  }
  // Two builds so far plus one for each failed load. The slot is then empty: even the v2 table is
  // no longer in it.
  EXPECT_EQ(builds.load(), 4);
  EXPECT_EQ(slot.current.load(), nullptr);
}

TEST(ResourceIndexRoute, ServesTheTableUnderTheIndexVersion) {
  netRuntime net{1};
  const std::string index = resourceIndex(100, {{100, indexBlock{0, {{9, 3, 4}, {8, 1, 2}}}}});
  testing::assetFixture fixture(index);
  const std::string version = fixture.versions.at(std::string(browserResourceIndexPath));
  const httpHandler h = browserResourceIndex(fixture.tree(), std::make_shared<browserResourceSlot>());
  const httpResponse res = serveOnce(net, h, makeRequest("GET", "/browser-resource-index"));
  EXPECT_EQ(res.status, 200);
  // The table is derived from the index, so it carries the index file's own version as its ETag,
  // and If-Match below is judged against that.
  EXPECT_EQ(res.header("ETag"), version);
  EXPECT_EQ(res.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(res.header("Cache-Control"), "no-cache");
  EXPECT_EQ(flatRecords(res.body), (std::vector<record>{{1, 2, 8}, {3, 4, 9}}));
  EXPECT_EQ(serveOnce(net, h, makeRequest("GET", "/", {{"If-Match", version}})).status, 200);
  EXPECT_EQ(serveOnce(net, h, makeRequest("GET", "/", {{"If-Match", "\"stale\""}})).status, 412);
  // A record is 12 bytes, so the range skips the first, (1, 2, 8), and leaves the second. It
  // counts in the flattened table, not in the index file.
  const httpResponse part = serveOnce(net, h, makeRequest("GET", "/", {{"Range", "bytes=12-"}}));
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(flatRecords(part.body), (std::vector<record>{{3, 4, 9}}));

  // A broken index does not stop the handler from being made; the error appears as a 500 when a
  // request needs the table.
  testing::assetFixture looping(resourceIndex(100, {{100, indexBlock{100, {}}}}));
  const httpHandler broken = browserResourceIndex(looping.tree(), std::make_shared<browserResourceSlot>());
  const httpResponse failed = serveOnce(net, broken, makeRequest("GET", "/browser-resource-index"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "invalid resource index block 100\n");
}

}  // namespace
}  // namespace qv
