/*
 * Checks how a stored appearance becomes a head mesh and textures, and where a new character of
 * each side starts. Appearance fields are range-checked and resolved to a usable combination, and
 * the resolved result selects entries from a table. The start combines zone links and terrain: the
 * side picks a playfield, its first door gives place and facing, the terrain gives the height, and
 * the links are searched for the door that leads back. The last test runs the same lookup on the
 * embedded assets.
 */
#include "session/appearance.hpp"

#include "geometry_writer.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Appearance, Validate) {
  struct testCase {
    appearanceFields fields;
    bool ok;
  };
  // The limits are those of fields 2, 2, 3, 2, 2 and 5 bits wide, 16 in total. Each refused case
  // puts one field one past its limit and leaves the others at zero, so it fails for that field
  // alone.
  const testCase cases[] = {
      {{3, 3, 7, 3, 3, 31}, true}, {{}, true},
      {{4, 0, 0, 0, 0, 0}, false}, {{0, 4, 0, 0, 0, 0}, false},
      {{0, 0, 8, 0, 0, 0}, false}, {{0, 0, 0, 4, 0, 0}, false},
      {{0, 0, 0, 0, 4, 0}, false}, {{0, 0, 0, 0, 0, 32}, false},
  };
  for (const auto& c : cases) {
    const error e = validate(c.fields);
    EXPECT_EQ(e.ok(), c.ok) << packed(c.fields);
    if (!c.ok) {
      EXPECT_EQ(e.message(), "appearance fields exceed their client bit ranges");
    }
  }
}

TEST(Appearance, Resolved) {
  struct testCase {
    const char* name;
    appearanceFields stored, want;  // Race, Fatness, Breed, Sex, Side, Head
  };
  // A zero race, breed or sex is replaced by 1, 1 and 2. The breed decides what else may stay: in
  // the fourth case breed 5 becomes 1 and sex 1 becomes 2 with it, while race 2 is kept.
  const testCase cases[] = {
      {"stored 0", {}, {1, 0, 1, 2, 0, 0}},
      {"breed 4 is sex 1", {0, 0, 4, 3, 0, 0}, {1, 0, 4, 1, 0, 0}},
      {"race of breed 2 is 1", {3, 0, 2, 3, 0, 0}, {1, 0, 2, 3, 0, 0}},
      {"breed 5 resolves as 1", {2, 1, 5, 1, 2, 9}, {2, 1, 1, 2, 2, 9}},
      {"breed 1 keeps its race and sex 3", {3, 2, 1, 3, 1, 4}, {3, 2, 1, 3, 1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolvedAppearance(c.stored), c.want);
  }
}

TEST(Appearance, Assets) {
  PlayerAppearanceData table;
  // The head columns are mesh, breed, sex, race, while look() below takes race, breed, sex. 40001
  // and 40012 share one key to show that the earlier entry wins.
  table.Heads = {{40001, 1, 2, 1}, {40012, 1, 2, 1}, {40002, 1, 2, 2}, {40011, 4, 1, 1}};
  PlayerBody body;
  body.Breed = 1;
  body.Sex = 2;
  body.Textures = {{1, {1, 2, 3, 4, 5}}, {2, {6, 7, 8, 9, 10}}};
  table.Bodies = {body};
  const auto look = [](std::uint16_t race, std::uint16_t breed, std::uint16_t sex) {
    return resolvedAppearance({race, 0, breed, sex, 0, 0});
  };
  EXPECT_EQ(appearanceAssets(table, look(1, 1, 2), 0).headMesh, 40001u);  // first match
  EXPECT_EQ(appearanceAssets(table, look(2, 1, 2), 0).headMesh, 40002u);
  EXPECT_EQ(appearanceAssets(table, look(1, 1, 2), 777).headMesh, 777u);  // the character's own
  EXPECT_EQ(appearanceAssets(table, look(1, 2, 2), 0).headMesh, 0u);      // no match
  EXPECT_EQ(appearanceAssets(table, look(2, 1, 2), 0).textures, (std::array<std::uint32_t, 5>{6, 7, 8, 9, 10}));
  EXPECT_EQ(appearanceAssets(table, look(3, 1, 2), 0).textures, (std::array<std::uint32_t, 5>{}));  // no race entry
  EXPECT_EQ(appearanceAssets(table, look(1, 3, 2), 0).textures, (std::array<std::uint32_t, 5>{}));  // no body
}

zoneDoor door(std::uint32_t id, vec3 position, quaternion rotation, std::uint32_t destination = 0,
              std::uint32_t destinationDoor = 0) {
  zoneDoor d;
  d.ID = id;
  d.Position = position;
  d.Rotation = rotation;
  d.Destination = destination;
  d.DestinationDoor = destinationDoor;
  return d;
}

terrainMap flatGround(std::uint32_t playfield, std::uint8_t level) {
  tools::terrainGrid g;
  g.playfield = playfield;
  g.width = g.height = g.boundsWidth = g.boundsHeight = 10;
  g.spacing = 4;
  g.scale = 0.5f;
  // A grid of 10 by 10 cells has 11 * 11 = 121 corner samples. With scale 0.5, a level of 20 gives
  // ground at height 10.
  g.samples.assign(121, level);
  auto t = parseTerrain(tools::terrainFile({g}));
  EXPECT_TRUE(t);
  return *t;
}

TEST(StartingPosition, Cases) {
  const quaternion identity{0, 0, 0, 1};
  const float half = 0.70710678f;
  zoneLinkTable links;
  auto& target = links[std::string(targetLinkSet)];
  // Door 50 itself leads to door 1 of 705, yet the expected return door is 705's door 4: it is
  // found by searching for doors that lead here, not by following this one out.
  target[950].Doors = {door(50, {0, 0, 0}, identity, 705, 1), door(51, {8, 0, 8}, identity)};
  target[952].Doors = {door(60, {20, 5, 20}, {0, half, 0, half})};  // turned a quarter: faces +x
  target[954].Doors = {door(70, {20, 5, 20}, identity)};
  // Doors leading to 950's first door: the lowest playfield wins, then its lowest door.
  target[705].Doors = {door(9, {}, identity, 950, 50), door(4, {}, identity, 950, 50), door(3, {}, identity, 950, 51),
                       door(2, {}, identity, 952, 60)};
  target[800].Doors = {door(1, {}, identity, 950, 50)};
  // In another set only; does not count.
  links[std::string(originalLinkSet)][600].Doors = {door(1, {}, identity, 954, 70)};
  const terrainMap ground = [] {
    terrainMap m = flatGround(950, 20);
    m.merge(flatGround(952, 8));
    return m;
  }();

  auto s = startingPosition(links, ground, 2);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->playfield, 950u);
  // The start is 2.5 in front of the door along its facing, +z here, and 0.75 above the ground at
  // 10. The door's own height isn't used, as 952 shows: door at 5, ground at 4, result 4.75.
  EXPECT_EQ(s->position, (vec3{0, 10.75f, 2.5f}));
  EXPECT_EQ(s->rotation, identity);
  EXPECT_EQ(s->returnDoor, (doorOrigin{705, 4}));

  s = startingPosition(links, ground, 1);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->playfield, 952u);
  // The quarter turn is built from a rounded 0.70710678, so the turned offset is compared with a
  // tolerance.
  EXPECT_NEAR(s->position[0], 22.5f, 1e-5);
  EXPECT_NEAR(s->position[2], 20, 1e-5);
  EXPECT_FLOAT_EQ(s->position[1], 4.75f);
  EXPECT_EQ(s->returnDoor, (doorOrigin{705, 2}));

  // 954 has a door, but the one link to it sits in the other set, so the search for a return door
  // finds nothing.
  s = startingPosition(links, ground, 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "training ground has no backyard entrance");

  s = startingPosition(links, ground, 3);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "side 3 has no training ground");

  s = startingPosition(zoneLinkTable{}, ground, 2);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "training ground 950 has no doors");
}

TEST(StartingPosition, ShippedWorld) {
  auto links = readZoneLinks(embeddedFiles().sub("assets"));
  ASSERT_TRUE(links) << links.error().message();
  auto ground = readTerrain(embeddedFiles().sub("assets"));
  ASSERT_TRUE(ground) << ground.error().message();
  // Indexed by side: 0, 1 and 2 start on 954, 952 and 950.
  const std::uint32_t playfields[] = {954, 952, 950};
  for (std::uint16_t side = 0; side < 3; ++side) {
    SCOPED_TRACE(side);
    auto s = startingPosition(*links, *ground, side);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->playfield, playfields[side]);
    EXPECT_EQ(s->position, (vec3{60, 15.5f, 82.5f}));
    EXPECT_EQ(s->returnDoor.playfield, 705u);
  }
}

}  // namespace
}  // namespace qv
