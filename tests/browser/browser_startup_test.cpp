// The start-up chunks: the table read from the asset tree, the headers that
// name the chunks, the slices of the data file they carry, and the size
// check at its boundary.
#include "browser/browser_startup.hpp"

#include "asset_fixture.hpp"
#include "web/serve.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::makeRequest;
using testing::serveOnce;

std::string startupData(std::size_t size) {
  std::string s(size, '\0');
  // Integer division gives the chunk number, which is scaled by 31 and added to i modulo 251, so a
  // byte depends on its chunk as well as its place and a slice from the wrong chunk is likely to
  // show.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i / browserChunkSize * 31 + i % 251);
  return s;
}

testing::assetFixture startupFixture(std::string data, std::string table) {
  testing::assetFixture f(testing::resourceIndex(0, {}), std::move(data));
  f.files[std::string(startupChunkTablePath)] = std::move(table);
  return f;
}

TEST(BrowserStartup, TheTablesChunksOfTheDataFile) {
  netRuntime net{1};
  const std::string data = startupData(4 * browserChunkSize + 5);
  const testing::assetFixture fixture = startupFixture(data, "0,2,3\n");
  const httpHandler h = browserStartup(fixture.tree());
  for (const std::string method : {"GET", "HEAD"}) {
    const httpResponse res = serveOnce(net, h, makeRequest(method, "/browser-startup"));
    EXPECT_EQ(res.status, 200) << method;
    EXPECT_EQ(res.header("X-QV-Chunks"), "0,2,3");
    EXPECT_EQ(res.header("X-QV-Asset-Version"), fixture.versions.at(std::string(browserResourceDataPath)));
    EXPECT_EQ(res.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    EXPECT_EQ(res.header("Cross-Origin-Resource-Policy"), "same-origin");
    // The server sends the views (and for HEAD only their length).
    EXPECT_EQ(res.contentSize(), 3 * browserChunkSize);
    // Chunks 2 and 3 are neighbours in the file, so one substr of two chunk lengths covers both;
    // chunk 1 is left out.
    EXPECT_TRUE(res.body == data.substr(0, browserChunkSize) + data.substr(2 * browserChunkSize, 2 * browserChunkSize));
  }
}

TEST(BrowserStartup, TheDataFileMustHoldTheLastChunk) {
  netRuntime net{1};
  // The last listed chunk is 2, which ends at three chunk lengths. A file of just that size passes
  // and one byte less is refused, though chunk 1 would still fit.
  for (const std::size_t size : {3 * browserChunkSize, 3 * browserChunkSize - 1}) {
    const testing::assetFixture fixture = startupFixture(std::string(size, 'x'), "1,2");
    const httpResponse res = serveOnce(net, browserStartup(fixture.tree()), makeRequest("GET", "/"));
    if (size == 3 * browserChunkSize) {
      EXPECT_EQ(res.status, 200);
    } else {
      EXPECT_EQ(res.status, 500);
      EXPECT_EQ(res.body, "Resource database is too small for startup chunks\n");
    }
  }
  testing::assetFixture missing = startupFixture("", "0");
  // Only the data file is taken away; the table "0" is still valid, so the failure comes from the
  // absent data.
  missing.files.erase(std::string(browserResourceDataPath));
  EXPECT_EQ(serveOnce(net, browserStartup(missing.tree()), makeRequest("GET", "/")).status, 500);
  // The file is big enough for chunk 0, so the refusal is for the repeated entry: chunk numbers
  // must rise from one to the next.
  const testing::assetFixture broken = startupFixture(std::string(browserChunkSize, 'x'), "0,0");
  const httpResponse refused = serveOnce(net, browserStartup(broken.tree()), makeRequest("GET", "/"));
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "start-up chunk table: \"0\" is not the next chunk\n");
}

TEST(BrowserStartup, ChunkTables) {
  struct tableCase {
    std::string text;
    // Empty can stand for refused because a table without chunks is refused itself.
    std::vector<std::uint32_t> chunks;  // empty: refused
  };
  // Numbers must strictly rise but may skip, as 4 to 6 does. One final newline is allowed and two
  // are not. 4294967295 is the largest 32-bit value, and one more must be refused and not wrap to
  // 0.
  const std::vector<tableCase> cases = {
      {"0,1,2,3,4,6\n", {0, 1, 2, 3, 4, 6}},
      {"554", {554}},
      {"4294967295\n", {4294967295u}},
      {"", {}},
      {"1,1", {}},
      {"2,1", {}},
      {"1,,2", {}},
      {"1,2,", {}},
      {" 1", {}},
      {"-1", {}},
      {"4294967296", {}},
      {"1\n\n", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parseStartupChunks(c.text);
    if (c.chunks.empty()) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, c.chunks) << c.text;
    }
  }
}

}  // namespace
}  // namespace qv
