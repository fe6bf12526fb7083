// The editable character form's checks, each boundary on both sides.
#include "database/users.hpp"

#include "gamedata/load.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace qv {
namespace {

// A content set with a short experience table (1450 to leave level 1, 2000,
// then 3000 for every further level) and two playfields, one unavailable.
const gameContent& content() {
  // Built once on the first call and shared by the tests that ask for it, so it must stay
  // unchanged. The table ends up with 199 entries: index 0 belongs to level 1, index 198 to level
  // 199, and level 200 has none.
  static const gameContent c = [] {
    gameContent g;
    g.ExperienceTable.push_back(1450);
    g.ExperienceTable.push_back(2000);
    while (g.ExperienceTable.size() < 199) g.ExperienceTable.push_back(3000);
    g.Playfields[950].Name = "Open";
    g.Playfields[951].Name = "Closed";
    // The entry exists but is marked, so 951 tests a listed playfield that is refused, while
    // 12345, used below, tests a number with no entry at all.
    g.Playfields[951].Unavailable = true;
    return g;
  }();
  return c;
}

// Starting point that passes both checks, so that a case which changes one field fails for that
// field alone. Abilities and skills keep their defaults, which are accepted too.
userData valid() {
  userData u;
  u.ID = 1;
  u.Name = "Local Explorer 1";
  u.Playfield = 950;
  u.Position = {52.625f, 14.75f, 56.875f};
  u.Rotation = {0, 0, 0, 1};
  u.Level = 1;
  u.Profession = 1;
  return u;
}

struct fieldCase {
  const char* what;
  std::function<void(userData&)> change;
  // Compared with the whole error text, not a part of it. The row only borrows the characters, so
  // their owner must outlive the table.
  const char* message;  // "" accepted
};

TEST(UserData, ValidateFieldsChecksEachFieldInOrder) {
  // Named here because several rows point into it through c_str(); it has to live until the loop
  // below has finished.
  const std::string nameMessage = "name must contain 1-254 bytes without a NUL";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<fieldCase> cases = {
      {"valid", [](userData&) {}, ""},
      {"id 0", [](userData& u) { u.ID = 0; }, "player ID must be between 1 and 999999"},
      {"id 999999", [](userData& u) { u.ID = 999999; }, ""},
      {"id 1000000", [](userData& u) { u.ID = 1000000; }, "player ID must be between 1 and 999999"},
      {"id before name",
       [](userData& u) {
         // Both fields are wrong at once; getting the ID's message shows that the ID is checked
         // first.
         u.ID = 0;
         u.Name = "";
       },
       "player ID must be between 1 and 999999"},
      {"name 254", [](userData& u) { u.Name = std::string(254, 'a'); }, ""},
      {"name 255", [](userData& u) { u.Name = std::string(255, 'a'); }, nameMessage.c_str()},
      {"name empty", [](userData& u) { u.Name = ""; }, nameMessage.c_str()},
      {"name spaces", [](userData& u) { u.Name = " \t  "; }, nameMessage.c_str()},
      {"name no-break spaces", [](userData& u) { u.Name = "\xC2\xA0\xE3\x80\x80"; }, nameMessage.c_str()},
      {"name NUL", [](userData& u) { u.Name = std::string("a\0b", 3); }, nameMessage.c_str()},
      {"name padded", [](userData& u) { u.Name = "  a  "; }, ""},
      {"title 31", [](userData& u) { u.Title = std::string(31, 't'); }, ""},
      {"title 32", [](userData& u) { u.Title = std::string(32, 't'); },
       "title must contain at most 31 bytes without a NUL"},
      {"title NUL", [](userData& u) { u.Title = std::string(1, '\0'); },
       "title must contain at most 31 bytes without a NUL"},
      {"level 0", [](userData& u) { u.Level = 0; }, "level must be between 1 and 200"},
      {"level 201", [](userData& u) { u.Level = 201; }, "level must be between 1 and 200"},
      {"level 200 experience 0", [](userData& u) { u.Level = 200; }, ""},
      {"level 200 experience 1",
       [](userData& u) {
         // Level 200 has no entry in the table, so nothing can be earned within it: 0 passes and 1
         // is already too much.
         u.Level = 200;
         u.Experience = 1;
       },
       "experience must be below the current level's requirement"},
      {"level 1 experience 1449", [](userData& u) { u.Experience = 1449; }, ""},
      {"level 1 experience 1450", [](userData& u) { u.Experience = 1450; },
       "experience must be below the current level's requirement"},
      // Level 3: 1450 + 2000 below it, plus 10 within it.
      {"insured equal to cumulative",
       [](userData& u) {
         u.Level = 3;
         u.Experience = 10;
         u.InsuredExperience = 3460;
       },
       ""},
      {"insured above cumulative",
       [](userData& u) {
         u.Level = 3;
         u.Experience = 10;
         u.InsuredExperience = 3461;
       },
       "insured experience cannot exceed cumulative experience"},
      {"profession 0", [](userData& u) { u.Profession = 0; }, ""},
      {"profession 12", [](userData& u) { u.Profession = 12; }, ""},
      {"profession 13", [](userData& u) { u.Profession = 13; },
       "profession must be one of the twelve original professions"},
      {"abilities all set",
       [](userData& u) {
         // Six abilities at the minimum of 1 allow a skill above zero. Without abilities, a skill
         // value is refused, as the Pistol row shows.
         u.Stats.Abilities = {1, 1, 1, 1, 1, 1};
         u.Stats.Body.Swimming = 9;
       },
       ""},
      {"one ability 0", [](userData& u) { u.Stats.Abilities = {5, 5, 5, 5, 5, 0}; }, "abilities must be at least 1"},
      {"skills without abilities", [](userData& u) { u.Stats.Ranged.Pistol = 3; }, "abilities must be at least 1"},
      {"y -2048, x 8191.875",
       [](userData& u) {
         // This row and the next accept both ends of the ranges: 0 and 8191.875 for x and z, -2048
         // and 2047.9375 for y. Y may be negative, while x may not.
         u.Position = {8191.875f, -2048, 0};
       },
       ""},
      {"z 8191.875, y 2047.9375",
       [](userData& u) {
         u.Position = {0, 2047.9375f, 8191.875f};
       },
       ""},
      {"x -0.5", [](userData& u) { u.Position[0] = -0.5f; }, "position cannot be represented by the client"},
      {"y 2048", [](userData& u) { u.Position[1] = 2048; }, "position cannot be represented by the client"},
      {"z NaN", [=](userData& u) { u.Position[2] = nan; }, "position cannot be represented by the client"},
      {"rotation 1.004",
       [](userData& u) {
         // The quaternion's length is 1.004, or about 1.008 when squared; the next row has 1.006,
         // or about 1.012 squared. The tolerance for rounding ends between the two.
         u.Rotation = {0, 0, 0, 1.004f};
       },
       ""},
      {"rotation 1.006",
       [](userData& u) {
         u.Rotation = {0, 0, 0, 1.006f};
       },
       "rotation must be a unit quaternion in XYZW order"},
      {"rotation zero",
       [](userData& u) {
         u.Rotation = {0, 0, 0, 0};
       },
       "rotation must be a unit quaternion in XYZW order"},
      {"rotation NaN", [=](userData& u) { u.Rotation[1] = nan; }, "rotation must be a unit quaternion in XYZW order"},
  };
  for (const auto& c : cases) {
    userData u = valid();
    c.change(u);
    const error err = validateFields(u, content());
    // A false error means success, so an accepted case yields the empty text that its row holds.
    EXPECT_EQ(err ? err.message() : "", c.message) << c.what;
  }
}

TEST(UserData, CumulativeExperienceIsSummedInSixtyFourBits) {
  // Two levels of 4,000,000,000 each: the sum passes the 32-bit range, where
  // it would wrap to 3,705,032,704 and refuse the largest insured value.
  gameContent big;
  big.ExperienceTable.assign(199, 4'000'000'000u);
  userData u = valid();
  // Level 3 sums the first two entries, 8,000,000,000 in all, which leaves room for the insured
  // 4,294,967,295.
  u.Level = 3;
  u.InsuredExperience = std::numeric_limits<std::uint32_t>::max();
  EXPECT_FALSE(validateFields(u, big));
}

TEST(UserData, ValidateAlsoNeedsAPlayablePlayfield) {
  userData u = valid();
  EXPECT_FALSE(validate(u, content()));
  for (std::uint32_t playfield : {951u, 12345u}) {
    u.Playfield = playfield;
    const error err = validate(u, content());
    EXPECT_EQ(err ? err.message() : "", "playfield has no playable client assets") << playfield;
    // The field check alone accepts both numbers, so the refusal above comes from the playfield
    // check that validate adds.
    EXPECT_FALSE(validateFields(u, content())) << playfield;
  }
  // A field failure comes first.
  u.Level = 0;
  // The playfield is still 12345 from the loop, so two things are wrong here and the level's
  // message has to win.
  EXPECT_EQ(validate(u, content()).message(), "level must be between 1 and 200");
}

}  // namespace
}  // namespace qv
