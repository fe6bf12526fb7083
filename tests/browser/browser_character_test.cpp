// Characters chosen in a browser: the player-name rule, the refusals of a
// creation choice, which come before anything is reserved, and the choices
// the shipped client's creation form offers.
#include "browser/browser_character.hpp"

#include "assets/embedded_fs.hpp"
#include "items/starting_items.hpp"
#include "support/shipped_content.hpp"
#include "world/world_services.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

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

// The form's words are written at build time from the content: every head
// of the content is offered, by a name, and every choice is one the server
// takes.
TEST(BrowserCreation, TheShippedFormOffersEveryHeadAndOnlyChoicesTheServerTakes) {
  const auto file = embeddedFiles().sub("assets").readFile("client/creation-choices.json");
  ASSERT_TRUE(file) << file.error().message();
  const auto choices = nlohmann::json::parse(*file);
  std::vector<std::uint32_t> offered;
  for (const auto& h : choices.at("heads")) {
    offered.push_back(h.at("mesh"));
    EXPECT_FALSE(h.at("name").get<std::string>().empty()) << h;
  }
  std::vector<std::uint32_t> content;
  for (const PlayerHead& h : shippedContent().PlayerAppearances.Heads) content.push_back(h.Mesh);
  EXPECT_EQ(offered, content);
  EXPECT_EQ(choices.at("heads").at(0).at("name"), "Baseline male 1");

  std::vector<int> professions;
  for (const auto& p : choices.at("professions")) professions.push_back(p.at("value"));
  std::vector<int> wantProfessions;
  for (int p = firstProfession; p <= lastProfession; ++p) wantProfessions.push_back(p);
  EXPECT_EQ(professions, wantProfessions);
  EXPECT_EQ(choices.at("professions").at(9).at("name"), "Doctor");
  std::vector<int> sides;
  for (const auto& p : choices.at("sides")) sides.push_back(p.at("value"));
  std::vector<int> wantSides;
  for (int side = 0; side <= lastSide; ++side) wantSides.push_back(side);
  EXPECT_EQ(sides, wantSides);
}

}  // namespace
}  // namespace qv
