/*
 * Checks the two syllable lists for size, duplicates and letters, then pins entries at chosen
 * positions, so that a reordering which moves one of them fails as well.
 */
#include "browser/visitor_names.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qv {
namespace {

void expectSyllables(const std::vector<std::string>& list, std::size_t size) {
  EXPECT_EQ(list.size(), size);
  // The set drops duplicates, so equal sizes mean that no syllable is listed twice.
  EXPECT_EQ(std::set<std::string>(list.begin(), list.end()).size(), list.size());
  for (const auto& s : list) {
    EXPECT_TRUE(s.size() == 2 || s.size() == 3) << s;
    for (char c : s) EXPECT_TRUE(c >= 'a' && c <= 'z') << s;
  }
}

TEST(VisitorNames, SyllableLists) {
  const auto& first = visitorFirstSyllables();
  expectSyllables(first, 165);
  EXPECT_EQ(first.front(), "ba");
  EXPECT_EQ(first[89], "zu");
  EXPECT_EQ(first[90], "bla");
  EXPECT_EQ(first.back(), "tru");

  const auto& second = visitorSecondSyllables();
  expectSyllables(second, 300);
  EXPECT_EQ(second.front(), "ba");
  EXPECT_EQ(second[5], "ban");
  EXPECT_EQ(second[20], "da");
  EXPECT_EQ(second.back(), "zum");
}

}  // namespace
}  // namespace qv
