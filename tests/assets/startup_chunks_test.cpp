// The start-up chunk table written with the generated client data tree
// (startup_chunks.txt at the asset tree's root), against the database it
// describes. The route that serves the chunks reads and checks the table.
#include "assets/embedded_fs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv {
namespace {

constexpr std::uint64_t startupTestChunk = 1 << 20;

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

// The shipped table was made with the shipped database: one line of strictly
// ascending indices naming exactly the whole chunks in which a record begins,
// so the start-up route can stream every chunk it names.
TEST(StartupChunks, ShippedTableNamesTheWholeChunksWhereRecordsBegin) {
  const embeddedFS assets = embeddedFiles().sub("assets");
  auto text = assets.readFile("startup_chunks.txt");
  ASSERT_TRUE(text) << text.error().message();
  ASSERT_TRUE(text->ends_with('\n'));
  std::vector<std::uint64_t> table;
  std::istringstream in(std::string(text->substr(0, text->size() - 1)));
  for (std::string word; std::getline(in, word, ',');) {
    ASSERT_FALSE(word.empty());
    ASSERT_EQ(word.find_first_not_of("0123456789"), std::string::npos) << word;
    table.push_back(std::stoull(word));
    if (table.size() > 1) {
      EXPECT_LT(table[table.size() - 2], table.back());
    }
  }
  auto data = assets.readFile("vorlund-assets-14.9.1/cd_image/data/db/ResourceDatabase.dat");
  auto index = assets.readFile("vorlund-assets-14.9.1/cd_image/data/db/ResourceDatabase.idx");
  ASSERT_TRUE(data && index);
  std::set<std::uint64_t> want;
  for (const std::uint64_t offset : startupRecordOffsets(*index)) {
    if ((offset / startupTestChunk + 1) * startupTestChunk <= data->size()) want.insert(offset / startupTestChunk);
  }
  EXPECT_EQ(std::set<std::uint64_t>(table.begin(), table.end()), want);
  // Some whole chunk is skipped (bulk data only), so the table has gaps.
  EXPECT_LT(table.size(), data->size() / startupTestChunk);
}

}  // namespace
}  // namespace qv
