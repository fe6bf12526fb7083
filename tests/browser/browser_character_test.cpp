// Characters chosen in a browser: the player-name rule and the refusals of
// a creation choice, which come before anything is reserved.
#include "browser/browser_character.hpp"

#include "support/shipped_content.hpp"
#include "world/world_services.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qv {
namespace {

TEST(BrowserPlayerName, KeepsLettersAndDigitsAndEnforcesTheirOrder) {
  struct row {
    std::string requested;
    std::optional<std::string> want;
  };
  const row rows[] = {
      {" joe smith ", "Joesmith"},
      {"ABCD1234", "Abcd1234"},
      {"abcd", "Abcd"},
      {"Abcdefghijk9", "Abcdefghijk9"},
      {"d'Artagnan!", "Dartagnan"},
      {"Ab12cd", std::nullopt},         // a digit among the first four
      {"Abcd1e", std::nullopt},         // a letter after a digit
      {"Abcdefghijk99", std::nullopt},  // 13 characters
      {"abc", std::nullopt},            // 3 characters
      {"\xc3\xa9"
       "abc",
       std::nullopt},  // a letter outside ASCII leaves three
      {std::string("abcd\0efg", 8), std::nullopt},
      {"", std::nullopt},
  };
  for (const row& r : rows) EXPECT_EQ(browserPlayerName(r.requested), r.want) << r.requested;
}

TEST(BrowserCreation, RefusesChoicesOutsideTheTablesBeforeAnythingElse) {
  // No terrain or zone links: only a refusal can come back without them.
  worldServices services;
  services.content = &shippedContent();
  const std::uint32_t head = 40001;  // breed 1, sex 2 in the shipped content
  struct row {
    std::uint32_t head;
    std::uint16_t profession, side, build, height;
    std::string want;
  };
  const std::string choice = "choose a profession, side, build and height";
  const row rows[] = {
      {0, 1, 0, 0, 100, "choose an original player head"},
      {12345, 1, 0, 0, 100, "choose an original player head"},
      {head, 13, 0, 0, 100, choice},
      {head, 0, 0, 0, 100, choice},
      {head, 1, 3, 0, 100, choice},
      {head, 1, 0, 3, 100, choice},
      {head, 1, 0, 0, 95, choice},
  };
  for (const row& r : rows) {
    auto made = creationCharacter(services, r.head, r.profession, r.side, r.build, r.height);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), r.want) << r.head << " " << r.profession << " " << r.height;
  }

  httpRequest req;
  req.body = "head_mesh=40001&profession=1&side=0&build=1&height=95";
  EXPECT_EQ(browserCreation(services, req).error().message(), choice);
  req.body = "profession=1&side=0&build=1&height=100";
  EXPECT_EQ(browserCreation(services, req).error().message(), "choose an original player head");
  req.body = "head_mesh=40001&profession=1&side=0&build=1&height=10x";
  EXPECT_EQ(browserCreation(services, req).error().message(), choice);
  req.body = "head_mesh=40001&profession=70000&side=0&build=1&height=100";
  EXPECT_EQ(browserCreation(services, req).error().message(), choice);
}

}  // namespace
}  // namespace qv
