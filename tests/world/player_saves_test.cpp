// Saving a live player: the profile and position saves against a real world
// database file, and the snapshots that change only after a committed write.
#include "support/source_root.hpp"
#include "database/database.hpp"
#include "world/player_saves.hpp"

#include "world/character_record.hpp"
#include "world/character_stats.hpp"
#include "world/state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

namespace qv {
namespace {

using namespace std::chrono_literals;

// The migration scripts of the source tree (the server reads the embedded copy).
std::string migrationsDir() { return (qv::test::sourceRoot() / "server" / "migrations").string(); }

class PlayerSavesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_shared<statContent>();
    t->breedBase[1] = {6, 6, 6, 6, 6, 6};
    zone_.statTables = t;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() / ("qv-saves-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto migrations = embeddedFS::fromDirectory(migrationsDir());
    ASSERT_TRUE(migrations) << migrations.error().message();
    auto opened = openDatabase(w_, openDatabaseOptions{.migrations = *migrations, .dataDir = dir_.string()});
    ASSERT_TRUE(opened) << opened.error().message();
    zone_.db = w_.db;
    zone_.databaseWriter = w_.writer;
  }
  void TearDown() override {
    zone_.db.reset();
    zone_.databaseWriter = databaseWriter();
    EXPECT_FALSE(closeDatabase(w_));
    std::filesystem::remove_all(dir_);
  }

  std::int64_t value(const std::string& sql) {
    auto n = w_.db->queryValue<std::int64_t>(sql);
    EXPECT_TRUE(n && *n) << (n ? "no row" : n.error().message());
    return n && *n ? **n : -1;
  }
  std::string text(const std::string& sql) {
    auto s = w_.db->queryValue<std::string>(sql);
    EXPECT_TRUE(s && *s) << (s ? "no row" : s.error().message());
    return s && *s ? **s : "";
  }
  // A default explorer, as the login server makes them.
  character explorer(std::uint32_t id) {
    character c;
    c.id = id;
    c.name = "Local Explorer " + std::to_string(id);
    c.playfield = 950;
    c.position = {52.625f, 14.75f, 56.875f};
    c.rotation = {0, 0, 0, 1};
    c.appearance = 789;
    c.level = 1;
    c.profession = 1;
    c.stats = defaultCharacterStats(*zone_.statTables, 1);
    c.health = maximumHealth(*zone_.statTables, c);
    return c;
  }
  // Statements run on the database so far.
  std::uint64_t statements() { return w_.db->queries(); }

  std::filesystem::path dir_;
  worldDatabase w_;
  server zone_;
};

TEST_F(PlayerSavesTest, FirstSaveUserCreatesBothRowsAndSchedulesThePositionSave) {
  character c = explorer(5);
  const wallTime before = systemClock().wallNow();
  ASSERT_FALSE(saveUser(zone_, c));
  EXPECT_EQ(value("SELECT COUNT(*) FROM characters WHERE id = 5 AND name = 'Local Explorer 5' AND playfield = 950"), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM players WHERE id = 5"), 1);
  EXPECT_EQ(c.savedProfile, profile(*zone_.statTables, c));
  EXPECT_EQ(c.savedPosition, currentPosition(c));
  EXPECT_EQ(c.savedVitals, vitals(c));
  EXPECT_GE(c.nextPositionSave, before);
  EXPECT_LT(c.nextPositionSave, systemClock().wallNow() + 20s);

  // Unchanged profile: nothing is written, even though position and vitals moved.
  c.position[0] += 10;
  c.health -= 1;
  const wallTime scheduled = c.nextPositionSave;
  const std::uint64_t ran = statements();
  ASSERT_FALSE(saveUser(zone_, c));
  EXPECT_EQ(statements(), ran);

  // The reserved nano alone causes a profile write (with the vitals); the
  // schedule of a stored player stays.
  c.nanoReserved = 4;
  ASSERT_FALSE(saveUser(zone_, c));
  EXPECT_EQ(value("SELECT nano_reserved FROM characters WHERE id = 5"), 4);
  EXPECT_EQ(value("SELECT health FROM characters WHERE id = 5"), c.health);
  EXPECT_EQ(c.savedVitals, vitals(c));
  EXPECT_EQ(c.nextPositionSave, scheduled);
  // The position is not the profile's to write.
  EXPECT_NE(c.savedPosition, currentPosition(c));
}

TEST_F(PlayerSavesTest, FailedSavesLeaveTheSnapshots) {
  character c = explorer(6);
  ASSERT_FALSE(saveUser(zone_, c));
  const character saved = c;

  // A write the database refuses: another player already has the name.
  character other = explorer(7);
  other.name = "LOCAL EXPLORER 6";
  error err = saveUser(zone_, other);
  EXPECT_TRUE(err);
  EXPECT_EQ(other.savedProfile.ID, 0u);
  EXPECT_EQ(other.nextPositionSave, wallTime{});
  EXPECT_EQ(value("SELECT COUNT(*) FROM characters WHERE id = 7"), 0);

  // Without a writer.
  server closed;
  c.level = 2;
  EXPECT_EQ(saveUser(closed, c).message(), "database writer is closed");
  EXPECT_EQ(c.savedProfile, saved.savedProfile);
  EXPECT_EQ(c.savedPosition, saved.savedPosition);
  EXPECT_EQ(c.savedVitals, saved.savedVitals);
}

TEST_F(PlayerSavesTest, SavePlayerIP) {
  character c = explorer(9);
  ASSERT_FALSE(saveUser(zone_, c));
  struct {
    const char* address;
    const char* stored;
  } cases[] = {
      {"10.1.2.3:4567", "10.1.2.3"},         {"10.9.9.9", "10.1.2.3"},        // no port: ignored
      {"[2001:db8::1]:7502", "2001:db8::1"}, {"2001:db8::2", "2001:db8::1"},  // not host-and-port: ignored
      {"[2001:db8::1]:7503", "2001:db8::1"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(savePlayerIP(zone_, 9, c.address)) << c.address;
    EXPECT_EQ(text("SELECT last_ip FROM players WHERE id = 9"), c.stored) << c.address;
  }
  // The same address again changes no row; a missing player is no error.
  ASSERT_FALSE(
      w_.db->exec("CREATE TABLE ip_updates (n INTEGER); CREATE TRIGGER count_ip AFTER UPDATE ON players "
                  "BEGIN INSERT INTO ip_updates VALUES (1); END"));
  EXPECT_FALSE(savePlayerIP(zone_, 9, "[2001:db8::1]:1"));
  EXPECT_EQ(value("SELECT COUNT(*) FROM ip_updates"), 0);
  EXPECT_FALSE(savePlayerIP(zone_, 4242, "10.0.0.1:1"));
}

}  // namespace
}  // namespace qv
