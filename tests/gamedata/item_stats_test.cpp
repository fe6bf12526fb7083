/*
 * Checks the tables that pair item stat names with numeric IDs, and the YAML form of a stat list
 * that relies on them. Decoding turns each two-element sequence into an ID and a value, resolving
 * names through the tables, and encoding goes the other way, writing a name where one is known. A
 * round trip joins the two directions at the end, so a change to one must keep the other readable.
 */
#include "gamedata/item_stats.hpp"
#include "gamedata/yaml_decode.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ItemStatNamesTest, TableAndReverse) {
  EXPECT_EQ(ItemStatNames().size(), 91u);
  EXPECT_EQ(ItemStatIDs().size(), 91u);
  EXPECT_EQ(ItemStatIDs().at("level"), 54u);
  EXPECT_EQ(ItemStatNames().at(802), "quest_as_maximum_range");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(ItemStatsTest, Decode) {
  struct row {
    std::string text;
    std::vector<ItemStat> want;
    std::string err;
  };
  // Quoting matters: a plain 54 is an ID, but a quoted "54" is looked up as a name and fails. An
  // unknown ID such as 999 is kept, while an unknown name is an error. 4294967295 is the largest
  // value that fits; one more is refused.
  std::vector<row> rows = {
      {"- [level, 1]\n- [54, 1]\n- [999, 5]\n", {{54, 1}, {54, 1}, {999, 5}}, ""},
      {"[[flags, 4294967295]]", {{0, 4294967295u}}, ""},
      {"[]", {}, ""},
      {"- [level, 1]\n- [\"54\", 1]\n", {}, "unknown item stat \"54\" (line 2)"},
      {"- [levl, 1]\n", {}, "unknown item stat \"levl\" (line 1)"},
      {"- [level]\n", {}, "item stat must be a [name, value] pair (line 1)"},
      {"- [level, 1, 2]\n", {}, "item stat must be a [name, value] pair (line 1)"},
      {"- level\n", {}, "item stat must be a [name, value] pair (line 1)"},
      {"level: 1\n", {}, "item stats must be a sequence of [name, value] pairs (line 1)"},
      {"\n- [level, x]\n", {}, "item stat requires a name or numeric ID and an unsigned integer value (line 2)"},
      {"- [level, \"1\"]\n", {}, "item stat requires a name or numeric ID and an unsigned integer value (line 1)"},
      {"- [1.5, 1]\n", {}, "item stat requires a name or numeric ID and an unsigned integer value (line 1)"},
      {"- [[1], 1]\n", {}, "item stat requires a name or numeric ID and an unsigned integer value (line 1)"},
      {"- [level, -1]\n", {}, "line 1: cannot decode \"-1\" as an unsigned 32-bit integer"},
      {"- [level, 4294967296]\n", {}, "line 1: cannot decode \"4294967296\" as an unsigned 32-bit integer"},
      {"- [4294967296, 1]\n", {}, "line 1: cannot decode \"4294967296\" as an unsigned 32-bit integer"},
  };
  for (const row& r : rows) {
    ItemStats stats;
    auto doc = parseFirstYAMLDocument(r.text);
    ASSERT_TRUE(doc.has_value()) << r.text;
    error e = stats.UnmarshalYAML(*doc);
    EXPECT_EQ(e.message(), r.err) << r.text;
    // Pairs is compared only when no error is expected, so its contents after a failed decode are
    // left open.
    if (r.err.empty()) {
      EXPECT_EQ(stats.Pairs, r.want) << r.text;
    }
  }
}

TEST(ItemStatsTest, EncodeUsesNamesAndFlowStyle) {
  ItemStats stats{{{54, 1}, {999, 5}, {0, 7}}};
  auto node = stats.MarshalYAML();
  ASSERT_TRUE(node.has_value());
  YAML::Emitter out;
  out << *node;
  // Order is kept as given, and 999 stays a number because it has no name.
  EXPECT_EQ(std::string(out.c_str()), "- [level, 1]\n- [999, 5]\n- [flags, 7]");
  // What was written reads back to the same pairs.
  ItemStats back;
  ASSERT_TRUE(back.UnmarshalYAML(YAML::Load(out.c_str())).ok());
  EXPECT_EQ(back, stats);
}

}  // namespace
}  // namespace qv
