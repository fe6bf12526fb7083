// The starting equipment of new browser characters: the order of the list
// for every profession and side, and that the game content holds each item.
#include "assets/embedded_fs.hpp"
#include "gamedata/load.hpp"
#include "items/starting_items.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace qv {
namespace {

using templates = std::vector<std::uint32_t>;

TEST(StartingItems, ListsInOrderOfKitsMapProfessionAndSideExtras) {
  struct row {
    std::uint16_t profession, side;
    templates want;
  };
  const row rows[] = {
      {1, 2, {116628, 116629, 116693, 121569, 29092, 99719, 29426}},
      {3, 0, {116628, 116629, 116697, 121567, 43329, 29194, 43328}},
      {12, 1, {116628, 116629, 116696, 121566, 43330, 29193, 96358}},
      {2, 0, {116628, 116629, 116697, 117610, 43382}},
      {7, 1, {116628, 116629, 116696, 121570, 43378, 78417, 96358}},
      {9, 2, {116628, 116629, 116693, 121564, 43379, 99719, 29426}},
  };
  for (const row& r : rows)
    EXPECT_EQ(startingItemTemplates(r.profession, r.side), r.want) << r.profession << "/" << r.side;
  EXPECT_TRUE(startingItemTemplates(0, 0).empty());
  EXPECT_TRUE(startingItemTemplates(13, 0).empty());
  EXPECT_TRUE(startingItemTemplates(1, 3).empty());
  EXPECT_EQ(startingItemCount(116628), 25);
  EXPECT_EQ(startingItemCount(116629), 3);
  EXPECT_EQ(startingItemCount(121569), 1);
}

TEST(StartingItems, EveryCombinationIsHeldByTheGameContent) {
  auto content = std::make_unique<gameContent>();
  ASSERT_EQ(loadGameContent(embeddedFiles().sub("gamedata"), *content).message(), "");
  for (std::uint16_t profession = 1; profession <= 12; ++profession) {
    for (std::uint16_t side = 0; side <= 2; ++side) {
      const templates list = startingItemTemplates(profession, side);
      // Kits, map, a weapon and at least one crystal, then 0-2 side extras.
      EXPECT_GE(list.size(), 5u) << profession << "/" << side;
      EXPECT_LE(list.size(), 9u) << profession << "/" << side;
      for (const std::uint32_t id : list)
        EXPECT_NE(content->item(id), nullptr) << id << " for " << profession << "/" << side;
    }
  }
}

}  // namespace
}  // namespace qv
