#include "assets/startup_chunks.hpp"

#include "assets/embedded_fs.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace qv {
namespace {

TEST(StartupChunks, ParsesAscendingIndicesAndRefusesAnythingElse) {
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> good = {
      {"0", {0}}, {"0,1,3\n", {0, 1, 3}}, {"7,554", {7, 554}}, {"4294967295", {4294967295u}}};
  for (const auto& [text, want] : good) {
    auto got = parseStartupChunks(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
  for (const std::string text :
       {"", "\n", "1,1", "3,2", "01", "+1", "-1", "1,,2", "1,", ",1", "1 ,2", "1,2\n\n", "4294967296", "0x10", "1;2"}) {
    EXPECT_FALSE(parseStartupChunks(text)) << '"' << text << '"';
  }
  EXPECT_EQ(parseStartupChunks("3,2").error().message(), "start-up chunk table: chunk 2 does not follow 3");
}

// The record offsets of a resource index, read independently of the server's reader.
std::vector<std::uint64_t> startupRecordOffsets(std::string_view idx) {
  const auto le = [&](std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(idx.at(at + std::size_t(i)));
    return v;
  };
  std::vector<std::uint64_t> offsets;
  for (std::uint32_t block = le(72, 4); block != 0; block = le(block, 4))
    for (std::uint32_t i = 0, n = le(block + 8, 2); i < n; ++i) offsets.push_back(le(block + 18 + 12 * i, 4));
  return offsets;
}

// The shipped table was made with the shipped database: it names exactly the
// whole chunks in which a record begins, so the start-up route can stream
// every chunk it names.
TEST(StartupChunks, ShippedTableNamesTheWholeChunksWhereRecordsBegin) {
  const embeddedFS assets = embeddedFiles().sub("assets");
  auto table = readStartupChunks(assets);
  ASSERT_TRUE(table) << table.error().message();
  auto data = assets.readFile("vorlund-assets-14.9.1/cd_image/data/db/ResourceDatabase.dat");
  auto index = assets.readFile("vorlund-assets-14.9.1/cd_image/data/db/ResourceDatabase.idx");
  ASSERT_TRUE(data && index);
  std::set<std::uint64_t> want;
  for (const std::uint64_t offset : startupRecordOffsets(*index)) {
    if ((offset / startupChunkSize + 1) * startupChunkSize <= data->size()) want.insert(offset / startupChunkSize);
  }
  EXPECT_EQ(std::set<std::uint64_t>(table->begin(), table->end()), want);
  // Some whole chunk is skipped (bulk data only), so the table has gaps.
  EXPECT_LT(table->size(), data->size() / startupChunkSize);
}

}  // namespace
}  // namespace qv
