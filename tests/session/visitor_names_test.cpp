/*
 * Checks the two syllable lists, the word filter and the name generator against each other. The
 * lists must hold distinct lowercase syllables in a fixed order, the filter must refuse each of
 * its own words, and 5000 drawn names must keep their shape and still pass that filter once
 * lowercased.
 */
#include "session/visitor_names.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>

namespace qv {
namespace {

void expectSyllables(const std::vector<std::string>& list, std::size_t size) {
  EXPECT_EQ(list.size(), size);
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

TEST(VisitorNames, FilterCatchesItsWordsAnywhereInTheJoin) {
  EXPECT_EQ(visitorNameFilter().size(), 39u);
  for (const auto& word : visitorNameFilter()) {
    EXPECT_TRUE(word.size() >= 3 && word.size() <= 6) << word;
    EXPECT_FALSE(usableVisitorName(word)) << word;
    // The added letter moves the word off the start, so comparing whole names or prefixes alone
    // would not pass.
    EXPECT_FALSE(usableVisitorName("b" + word)) << word;
  }
  EXPECT_TRUE(usableVisitorName("baba"));
  EXPECT_TRUE(usableVisitorName("trim"));
}

TEST(VisitorNames, GeneratedNamesAreShortCapitalisedAndClean) {
  randomSource random(11);
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    const std::string name = randomVisitorName(random);
    ASSERT_TRUE(name.starts_with("Visitor")) << name;
    // Seven letters of prefix plus syllables of 2 + 2 letters make 11, and 2 + 3 make 12; two
    // three-letter syllables would make 13 and fail.
    ASSERT_TRUE(name.size() == 11 || name.size() == 12) << name;
    const std::string joined = name.substr(7);
    ASSERT_TRUE(joined[0] >= 'A' && joined[0] <= 'Z') << name;
    std::string lower = joined;
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    for (char c : lower) ASSERT_TRUE(c >= 'a' && c <= 'z') << name;
    ASSERT_TRUE(usableVisitorName(lower)) << name;
    seen.insert(name);
  }
  // Drawn, not a fixed few.
  EXPECT_GT(seen.size(), 1000u);
}

}  // namespace
}  // namespace qv
