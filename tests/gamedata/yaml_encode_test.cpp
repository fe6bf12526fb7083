#include "gamedata/item_stats.hpp"
#include "gamedata/types.hpp"
#include "gamedata/yaml_decode.hpp"
#include "gamedata/yaml_encode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

Item encodedItem() {
  Item item;
  item.RecordType = itemRecordType;
  item.ID = 24501;
  item.HeaderWords = {51017, 1, 2, 3};
  item.Stats.Pairs = {{30, 9}, {54, 12}, {9999, 4}};
  item.Quality = 12;
  item.Name = sharedText("true");  // would read back as a bool unquoted
  item.Description = sharedText("12 \"quoted\"\nsecond line: with colon # and hash");
  ItemSection section;
  section.Type = 2;
  section.Stats = std::vector<statPair>{{1, 2}, {3, 4}};
  ItemFunction fn;
  fn.ID = 7;
  fn.Requirements = {{.Stat = 54, .Value = -3, .Operator = 2}};
  fn.Arguments = {ItemArgument{.Integer = -1, .BytesHex = {}, .String = std::string("null"), .Code = {}}};
  section.Functions = std::vector<ItemFunction>{fn};
  ItemEntry entry;
  entry.BytePair = std::array<std::uint8_t, 2>{65, 200};
  section.Entries = std::vector<ItemEntry>{entry};
  item.Sections = {section};
  item.Comment = "";
  return item;
}

// What the item pages show reads back as the same record, with texts that
// look like other scalars kept as texts and absent fields left absent.
TEST(YamlEncodeTest, ItemRecordReadsBackUnchanged) {
  const Item item = encodedItem();
  auto text = encodeYAML(item);
  ASSERT_TRUE(text) << text.error().message();
  Item back;
  ASSERT_TRUE(decodeYAML(*text, back).ok()) << *text;
  EXPECT_EQ(back.ID, item.ID);
  EXPECT_EQ(back.HeaderWords, item.HeaderWords);
  EXPECT_EQ(back.Stats, item.Stats);
  EXPECT_EQ(back.Quality, item.Quality);
  EXPECT_EQ(back.Name.str(), "true");
  EXPECT_EQ(back.Description.str(), item.Description.str());
  ASSERT_EQ(back.Sections.size(), 1u);
  ASSERT_TRUE(back.Sections[0].Functions);
  EXPECT_EQ((*back.Sections[0].Functions)[0].Requirements[0].Value, -3);
  EXPECT_EQ((*back.Sections[0].Functions)[0].Arguments[0].String, std::optional<std::string>("null"));
  ASSERT_TRUE(back.Sections[0].Entries);
  EXPECT_EQ((*back.Sections[0].Entries)[0].BytePair, (std::array<std::uint8_t, 2>{65, 200}));
  EXPECT_FALSE(back.Undecoded.has_value());
  EXPECT_FALSE(back.Sections[0].Actions.has_value());
  // Stats by name where the stat has one, by number otherwise.
  EXPECT_NE(text->find("- [can, 9]"), std::string::npos) << *text;
  EXPECT_NE(text->find("- [9999, 4]"), std::string::npos) << *text;
  EXPECT_EQ(text->find("undecoded"), std::string::npos) << *text;
  // Writing what was read gives the same text again.
  auto again = encodeYAML(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

}  // namespace
}  // namespace qv
