// Default characters for the login server: the stored rows, the form handed
// back, and the end of the player ids.
#include "runtime/synthetic_player.hpp"

#include "database/database.hpp"
#include "gamedata/load.hpp"
#include "database/world_fixture.hpp"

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
    auto files = embeddedFS::fromDirectory((fs::path(__FILE__).parent_path() / "../../server/gamedata").string());
    EXPECT_TRUE(files);
    if (files) {
      const error err = loadGameContent(*files, *g);
      EXPECT_FALSE(err) << err.message();
    }
    return g;
  }();
  return *c;
}

struct SyntheticPlayer : worldTest {
  void SetUp() override {
    worldTest::SetUp();
    if (HasFatalFailure()) return;
    // The explorer's breed with base abilities, so its stats are complete.
    statContentTables t;
    t.breedBase[1] = {6, 6, 6, 6, 6, 6};
    installStatContent(t);
  }
  void TearDown() override {
    clearStatContent();
    worldTest::TearDown();
  }
};

TEST_F(SyntheticPlayer, EachCreationStoresANewDefaultExplorer) {
  for (std::uint32_t want : {1u, 2u}) {
    auto made = createSyntheticPlayer(world.writer);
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
    const character c = newPlayerCharacter(want);
    std::vector<sqlValue> values = recordValues(record(c));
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
  ASSERT_FALSE(db->exec("UPDATE world SET last_character_id = 999999"));
  auto made = createSyntheticPlayer(world.writer);
  ASSERT_FALSE(made);
  EXPECT_TRUE(is(made.error(), playerIdentitiesExhausted())) << made.error().message();
  EXPECT_EQ(made.error().message(), "player identities exhausted");
  EXPECT_EQ(count("SELECT count(*) FROM characters"), 0);

  ASSERT_FALSE(db->exec("UPDATE world SET last_character_id = 5"));
  auto closed = createSyntheticPlayer(databaseWriter{});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "database writer is closed");
  EXPECT_EQ(count("SELECT count(*) FROM characters"), 0);
  auto last = db->queryValue<std::int64_t>("SELECT last_character_id FROM world");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value_or(0), 5);
}

}  // namespace
}  // namespace qv
