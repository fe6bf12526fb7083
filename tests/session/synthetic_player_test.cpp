// Default characters for the login server: the stored rows, the form handed
// back, and the end of the player ids.
#include "support/source_root.hpp"
#include "session/synthetic_player.hpp"

#include "world/character_record.hpp"
#include "world/character_stats.hpp"

#include "database/database.hpp"
#include "gamedata/load.hpp"
#include "database/world_fixture.hpp"
#include "assets/embedded_fs.hpp"
#include "geometry/scene_geometry.hpp"
#include "geometry/terrain.hpp"
#include "movement/movement.hpp"
#include "movement/surface.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace qv {
namespace {

namespace fs = std::filesystem;

// The shipped game content, read from the source tree.
const gameContent& shippedContent() {
  static const gameContent* c = [] {
    auto* g = new gameContent;
    auto files = embeddedFS::fromDirectory((qv::test::sourceRoot() / "server/gamedata").string());
    EXPECT_TRUE(files);
    if (files) {
      const error err = loadGameContent(*files, *g);
      EXPECT_FALSE(err) << err.message();
    }
    return g;
  }();
  return *c;
}

// The explorer's breed with base abilities, so its stats are complete.
statContent breedTables() {
  statContent t;
  t.breedBase[1] = {6, 6, 6, 6, 6, 6};
  t.breedBase[2] = {3, 3, 10, 3, 3, 3};
  t.professions[1] = {};
  return t;
}

struct SyntheticPlayer : worldTest {
  const statContent t = breedTables();
};

TEST(DefaultCharacter, NewPlayerCharacters) {
  const float z[] = {56.875f, 59.875f, 62.875f, 65.875f, 56.875f, 59.875f, 62.875f, 65.875f};
  const statContent t = breedTables();
  for (std::uint32_t id = 1; id <= 8; ++id) {
    character c = newPlayerCharacter(t, id);
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.name, "Local Explorer " + std::to_string(id));
    EXPECT_EQ(c.playfield, 950u);
    EXPECT_EQ(c.position, (vec3{52.625f, 14.75f, z[id - 1]})) << id;
    EXPECT_EQ(c.rotation, (quaternion{0, 0, 0, 1}));
    EXPECT_EQ(c.appearance, 789);
    EXPECT_EQ(c.level, 1);
    EXPECT_EQ(c.profession, 1);
    EXPECT_EQ(c.stats, defaultCharacterStats(t, 1));
    // breed 1, level 1, Body Development 5, Stamina 6: 10 + 6 + 3 × 6
    EXPECT_EQ(c.health, 34u);
    EXPECT_EQ(c.health, maximumHealth(t, c));
    EXPECT_EQ(c.savedProfile.ID, 0u);
    EXPECT_FALSE(c.npc);
    EXPECT_FALSE(c.returnDoor);
  }
  // The place is computed on unsigned values: id 0 wraps to the fourth spot.
  EXPECT_EQ(newPlayerCharacter(t, 0).position[2], 65.875f);
}

// The fields a character shares with its editable form and its stored
// profile survive the trip through both, each with its own value.
TEST(DefaultCharacter, SharedFieldsRoundTripThroughTheFormAndTheRecord) {
  const statContent t = breedTables();
  character c;
  c.id = 41;
  c.name = "Ilsa Varn";
  c.title = "Surveyor";
  c.headMesh = 7;
  c.height = 181;
  c.monsterData = 3;
  c.level = 27;
  c.experience = 123456;
  c.insuredExperience = 777;
  c.running = true;
  c.browserTokenHash = "token-hash";
  c.appearance = 0x2A25;
  c.profession = 6;
  c.playfield = 705;
  c.position = {960, 16.5f, 510};
  c.rotation = {0, 0.6f, 0, 0.8f};
  c.stats = defaultCharacterStats(t, 2);
  const userData u = userDataOf(t, c);
  character fromForm;
  copySharedFields(u, fromForm);
  character fromRecord = characterFromRecord(t, record(t, c));
  for (const character* back : {&fromForm, &fromRecord}) {
    userData again;
    copySharedFields(*back, again);
    int fields = 0;
    walkSharedFields(c, again, [&fields](const auto& want, const auto& got) {
      EXPECT_EQ(want, got) << "field " << fields;
      ++fields;
    });
    EXPECT_EQ(fields, 11);
  }
  EXPECT_EQ(u.Appearance, c.appearance);
  EXPECT_EQ(u.Profession, 6);
  EXPECT_EQ(u.Playfield, 705u);
  EXPECT_EQ(fromRecord.appearance, c.appearance);
  EXPECT_EQ(fromRecord.position, c.position);
  EXPECT_EQ(fromRecord.stats, c.stats);
}

TEST_F(SyntheticPlayer, EachCreationStoresANewDefaultExplorer) {
  for (std::uint32_t want : {1u, 2u}) {
    auto made = createSyntheticPlayer(world.writer, t);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->ID, want);
    EXPECT_EQ(made->Name, "Local Explorer " + std::to_string(want));
    EXPECT_EQ(made->Playfield, 950u);
    EXPECT_EQ(made->Level, 1u);
    EXPECT_EQ(made->Profession, 1u);
    EXPECT_EQ(made->Appearance, 789u);
    EXPECT_NE(made->Stats, characterStats{});  // the breed's base stats, not "unset"
    const error invalid = validate(*made, shippedContent());
    EXPECT_FALSE(invalid) << invalid.message();
    // The stored row is the record of the same character, without a password.
    const character c = newPlayerCharacter(t, want);
    std::vector<sqlValue> values = recordValues(record(t, c));
    auto tx = db->begin();
    ASSERT_TRUE(tx);
    EXPECT_FALSE(verifyRow(*tx, "characters", want, recordColumns(), values)) << want;
    auto password = tx->queryValue<std::int64_t>(
        "SELECT length(password_salt) + length(password_hash) FROM characters WHERE id = ?", want);
    ASSERT_TRUE(password);
    EXPECT_EQ(password->value_or(-1), 0);
  }
  EXPECT_EQ(count("SELECT count(*) FROM players"), 2);
  auto last = db->queryValue<std::int64_t>("SELECT last_character_id FROM world");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value_or(0), 2);
}

TEST_F(SyntheticPlayer, NoCharacterWhenThePlayerIdsAreUsedUpOrTheWriterIsClosed) {
  // A default character has no password: the last 100,000 ids are not its.
  ASSERT_FALSE(db->exec("UPDATE world SET last_character_id = 899999"));
  auto made = createSyntheticPlayer(world.writer, t);
  ASSERT_FALSE(made);
  EXPECT_TRUE(is(made.error(), playerIdentitiesReserved())) << made.error().message();
  EXPECT_EQ(made.error().message(), "player identities left are kept for named characters");
  EXPECT_EQ(count("SELECT count(*) FROM characters"), 0);

  ASSERT_FALSE(db->exec("UPDATE world SET last_character_id = 5"));
  auto closed = createSyntheticPlayer(databaseWriter{}, t);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "database writer is closed");
  EXPECT_EQ(count("SELECT count(*) FROM characters"), 0);
  auto last = db->queryValue<std::int64_t>("SELECT last_character_id FROM world");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value_or(0), 5);
}

// The default characters stand on the training ground's terrain: their first
// ready (the alignment with the shipped scene geometry) leaves them where
// they were made, standing, not falling.
TEST(DefaultCharacter, StandsOnTheTrainingGroundAtItsFirstReady) {
  auto terrain = readTerrain(embeddedFiles().sub("assets"));
  ASSERT_TRUE(terrain) << terrain.error().message();
  auto geometry = readSceneGeometry(embeddedFiles().sub("assets"));
  ASSERT_TRUE(geometry) << geometry.error().message();
  (*geometry)->terrain = std::make_shared<const terrainMap>(std::move(*terrain));
  const statContent stats = breedTables();
  const movementTables t{shippedContent(), stats};
  for (std::uint32_t id = 1; id <= 4; ++id) {
    character c = newPlayerCharacter(stats, id);
    c.geometry = *geometry;
    const vec3 made = c.position;
    prepare(t, movementOf(c), c, wallTime{});
    alignSurface(t, c, true, c.position);
    EXPECT_FALSE(movementOf(c).falling) << id;
    EXPECT_NEAR(c.position[1], made[1], 0.011) << id;
    EXPECT_EQ(c.position[0], made[0]) << id;
    EXPECT_EQ(c.position[2], made[2]) << id;
  }
  EXPECT_FALSE(close(*geometry));
}

}  // namespace
}  // namespace qv
