// The stored character record against a real world database file: the
// column mapping, the verified profile write, the position write with its
// active nanos, and the skill lock upsert.
#include "database/database.hpp"
#include "database/persistence.hpp"
#include "database/player_write.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Gives each test its own world database, built from the migrations in a fresh directory. Writes
// go through the writer in w_ by way of commit, while readRecord and count query db_ directly, so
// a test compares what it handed to a write with what SQL then finds in the tables.
class CharacterRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep test processes that run side by side out of each
    // other's files. The directory is still emptied first, because an aborted run may have left
    // one under the same name.
    dir_ = std::filesystem::temp_directory_path() / ("qv-record-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
    ASSERT_TRUE(migrations) << migrations.error().message();
    auto opened = openDatabase(w_, openDatabaseOptions{.migrations = *migrations, .dataDir = dir_.string()});
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
  }
  void TearDown() override {
    // The fixture gives up its own handle before it closes the world, and the files go last, once
    // nothing should be using them. An error from the close fails the test.
    db_.reset();
    EXPECT_FALSE(closeDatabase(w_));
    std::filesystem::remove_all(dir_);
  }

  // Hands the error back instead of asserting, because several tests expect a refusal and compare
  // its exact text.
  error commit(databaseWrite& write) { return w_.writer.commit(write); }

  // The 115 record columns of a row, or nothing when there is no row.
  std::optional<characterRecord> readRecord(std::uint32_t id) {
    std::optional<characterRecord> out;
    error err = db_->forEach(
        "SELECT " + recordColumns() + " FROM characters WHERE id = ?",
        [&](const statement& row) -> error {
          // The scan starts at column 0 because the SELECT lists nothing but the record columns. A
          // scan error is returned from the callback and so reaches the check after the query.
          characterRecord r;
          if (auto e = scanRecord(row, 0, r)) return e;
          // The id is not among the record columns. Without this line a record read back would
          // never equal the one that was written.
          r.Profile.ID = id;
          out = r;
          return {};
        },
        id);
    EXPECT_FALSE(err) << err.message();
    return out;
  }

  // Runs a query for a single number. The result has two layers, an error outside and an optional
  // row inside, and both must be present. Otherwise the test fails here and -1 comes back, which
  // no count can equal.
  std::int64_t count(const std::string& sql) {
    auto n = db_->queryValue<std::int64_t>(sql);
    EXPECT_TRUE(n && *n) << (n ? "no row" : n.error().message());
    return n && *n ? **n : -1;
  }

  std::filesystem::path dir_;
  worldDatabase w_;
  std::shared_ptr<database> db_;
};

// A record in which every column holds a value other than its default.
characterRecord sampleRecord(std::uint32_t id) {
  characterRecord r;
  playerProfile& p = r.Profile;
  p.ID = id;
  p.Name = "Ündine Vale " + std::to_string(id);  // names of players are unique
  p.Title = "Warden";
  // 0xABCD splits, from the low bits up, into 1, 3, 4, 3, 1 and 21, so no field is zero: 1 + 12 +
  // 64 + 384 + 512 + 43008 = 43981.
  p.Appearance = unpackAppearance(0xABCD);
  // The largest 32-bit value. A column bound or read as a signed 32-bit number would come back as
  // -1.
  p.HeadMesh = 4294967295u;
  p.Height = 65535;
  p.MonsterData = 123456;
  p.Level = 42;
  p.Experience = 777;
  p.InsuredExperience = 4000000000u;
  p.Profession = 7;
  p.Stats.ImprovementPoints = 4294967295u;
  // The trained stats get 10, 11, 12 and so on. As the values differ, two stats stored in each
  // other's columns make the comparison fail.
  std::uint16_t v = 10;
  for (trainedStat t : trainingStats(p.Stats)) *t.value = v++;
  // Stands after the loop so that the loop cannot overwrite this 16-bit maximum.
  p.Stats.Navigation.MapNavigation = 65535;
  p.Running = true;
  p.BrowserTokenHash = "c2FsdA==";
  p.ResurrectionTerminal = 9;
  // The fraction uses all nine digits, so a time column that kept only milliseconds or
  // microseconds would be noticed.
  p.ImplantChangesUntil = wallTime(1'900'000'000'123'456'789ns);
  // Records are compared exactly, so floats must survive storage bit for bit. 1.1f and 0.1f have
  // no exact binary value, whereas -2047.9375 and 8191.875 do. The rotation has a length of about
  // one: 0.01 + 0.04 + 0.09 + 0.86.
  r.Position = storedPosition{.Playfield = 4001,
                              .Position = {1.1f, -2047.9375f, 8191.875f},
                              .Rotation = {0.1f, 0.2f, 0.3f, 0.927362f},
                              .ReturnPlayfield = 550,
                              .ReturnDoor = 3};
  // Covers the awkward ends of the vitals: a full 32-bit health, a negative AggDef, and times both
  // with and without a fraction of a second.
  r.Vitals = playerVitals{.Health = 4294967295u,
                          .Nano = 12,
                          .NanoReserved = 5,
                          .Sitting = true,
                          .AggDef = -100,
                          .RechargeUntil = wallTime(1'800'000'001s),
                          .NanoRechargeUntil = wallTime(1'800'000'002'500'000'000ns),
                          .RegenerationAt = wallTime(1'800'000'003s),
                          .RegenerationSeconds = 14,
                          .ResurrectionShock = 5000};
  return r;
}

// Checks the bit layout in both directions. Most rows fill a single field to its maximum, which
// pins its place and width: 0x0180 is bits 7 and 8 alone. The row 789 mixes fields: 1 + 4 + 16 +
// 256 + 512 gives 1, 1, 1, 2, 1 and 0.
TEST(CharacterRecordColumns, AppearanceBits) {
  struct {
    std::uint16_t word;
    appearanceFields fields;
  } cases[] = {
      {0xFFFF, {3, 3, 7, 3, 3, 31}}, {0x0000, {0, 0, 0, 0, 0, 0}}, {789, {1, 1, 1, 2, 1, 0}},
      {0x0003, {3, 0, 0, 0, 0, 0}},  {0x000C, {0, 3, 0, 0, 0, 0}}, {0x0070, {0, 0, 7, 0, 0, 0}},
      {0x0180, {0, 0, 0, 3, 0, 0}},  {0x0600, {0, 0, 0, 0, 3, 0}}, {0xF800, {0, 0, 0, 0, 0, 31}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unpackAppearance(c.word), c.fields) << c.word;
    EXPECT_EQ(packed(c.fields), c.word) << c.word;
  }
}

// The table holds a return door as two plain numbers, the live position as an optional. Playfield
// 0 means no door, but door 0 of playfield 550 is a real one. The trip through editor and stored
// therefore returns its input, except that 0/5 comes back as 0/0.
TEST(CharacterRecordColumns, ReturnDoorForms) {
  struct {
    std::uint32_t playfield, door;
    std::optional<doorOrigin> live;
    std::uint32_t storedPlayfield, storedDoor;
  } cases[] = {
      {0, 0, std::nullopt, 0, 0},
      {0, 5, std::nullopt, 0, 0},  // a door without a playfield is no door
      {550, 0, doorOrigin{550, 0}, 550, 0},
      {550, 7, doorOrigin{550, 7}, 550, 7},
  };
  for (const auto& c : cases) {
    storedPosition s{
        .Playfield = 1, .Position = {}, .Rotation = {0, 0, 0, 1}, .ReturnPlayfield = c.playfield, .ReturnDoor = c.door};
    playerPosition live = editor(s);
    EXPECT_EQ(live.ReturnDoor, c.live) << c.playfield << "/" << c.door;
    storedPosition back = stored(live);
    EXPECT_EQ(back.ReturnPlayfield, c.storedPlayfield);
    EXPECT_EQ(back.ReturnDoor, c.storedDoor);
  }
}

// Compares the column lists in the code with the migrated table, names and order alike. A
// migration that adds, drops or moves a column of characters fails here until the lists follow.
TEST_F(CharacterRecordTest, ColumnListsFollowTheSchema) {
  std::vector<std::string> schema;
  ASSERT_FALSE(
      db_->forEach("SELECT name FROM pragma_table_info('characters') ORDER BY cid", [&](const statement& row) -> error {
        std::string name = row.text(0);
        // These three columns are not part of the record: readRecord fills in the id itself, and
        // the password columns are in none of the record's lists.
        if (name != "id" && name != "password_salt" && name != "password_hash") schema.push_back(name);
        return {};
      }));
  EXPECT_EQ(splitColumns(recordColumns()), schema);
  EXPECT_EQ(schema.size(), 115u);
  // The ten vitals columns belong to both lists, so 105 + 20 = 125 is ten more than the 115 of the
  // whole record.
  EXPECT_EQ(splitColumns(profileAndVitalsColumns()).size(), 105u);
  EXPECT_EQ(splitColumns(positionAndVitalsColumns()).size(), 20u);
  EXPECT_EQ(splitColumns(profileColumns()).front(), "name");
  EXPECT_EQ(splitColumns(profileColumns()).back(), "implant_changes_until");
  EXPECT_EQ(splitColumns(positionAndVitalsColumns()).front(), "playfield");
  EXPECT_EQ(splitColumns(positionAndVitalsColumns()).back(), "resurrection_shock");
  // Pins one name in the middle of the stats, at the zero-based index 28. A shift in the list
  // would pair stats with their neighbours' columns.
  EXPECT_EQ(persistence_detail::statColumns()[28], "ranged_pistol");
}

// The first write of an unknown id stores the whole record, position included, adds the players
// row and raises the world's last character id from 0 to 41.
TEST_F(CharacterRecordTest, FirstProfileWriteStoresEveryColumnGroup) {
  characterRecord r = sampleRecord(41);
  playerProfileWrite write(r);
  ASSERT_FALSE(commit(write));
  EXPECT_EQ(readRecord(41), r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM players WHERE id = 41"), 1);
  EXPECT_EQ(count("SELECT last_character_id FROM world"), 41);

  // A later profile write changes profile and vitals; the position stays, and
  // a lower id never lowers the world's last character id.
  characterRecord changed = r;
  // Empty text, default stats and zero times must replace the earlier values. A write that skipped
  // defaults would leave the old ones standing.
  changed.Profile.Title = "";
  changed.Profile.Stats = characterStats{};
  changed.Profile.ImplantChangesUntil = wallTime{};
  changed.Vitals.Health = 1;
  changed.Vitals.RegenerationAt = wallTime{};
  // This change must not reach the table, which is why the expected record takes its position from
  // r.
  changed.Position.Playfield = 9999;
  playerProfileWrite again(changed);
  ASSERT_FALSE(commit(again));
  characterRecord expect = changed;
  expect.Position = r.Position;
  EXPECT_EQ(readRecord(41), expect);

  playerProfileWrite lower(sampleRecord(3));
  ASSERT_FALSE(commit(lower));
  EXPECT_EQ(count("SELECT last_character_id FROM world"), 41);
}

TEST_F(CharacterRecordTest, InsertPlayerRecordNeverChangesExistingRows) {
  characterRecord r = sampleRecord(12);
  playerProfileWrite write(r);
  ASSERT_FALSE(commit(write));
  // Neither column belongs to the record. An insert that replaced the row instead of leaving it
  // alone would reset both, and readRecord could not show it.
  ASSERT_FALSE(db_->exec("UPDATE players SET last_ip = '10.0.0.1', credits = 5 WHERE id = 12"));

  characterRecord other = sampleRecord(12);
  other.Profile.Name = "Someone Else";
  other.Position.Playfield = 1;
  // insertPlayerRecord needs an open transaction, so databaseWriteFn wraps the call as a write the
  // writer can commit. An id that already exists is no error: the commit succeeds and changes
  // nothing.
  databaseWriteFn insert([&](transaction& tx) { return insertPlayerRecord(tx, other); });
  ASSERT_FALSE(commit(insert));
  EXPECT_EQ(readRecord(12), r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM players WHERE id = 12 AND last_ip = '10.0.0.1' AND credits = 5"), 1);

  // A characters row without its players row gains only the players row.
  characterRecord npcLike = sampleRecord(13);
  npcLike.Profile.Name = "Thirteen";
  ASSERT_FALSE(db_->exec("INSERT INTO characters (id, name) VALUES (13, 'Kept')"));
  databaseWriteFn insert13([&](transaction& tx) { return insertPlayerRecord(tx, npcLike); });
  ASSERT_FALSE(commit(insert13));
  EXPECT_EQ(readRecord(13)->Profile.Name, "Kept");
  EXPECT_EQ(count("SELECT COUNT(*) FROM players WHERE id = 13"), 1);
}

TEST_F(CharacterRecordTest, ReadBackMismatchFailsAndStoresNothing) {
  // Something below the write changes the row after the update: the read-back
  // must notice, and the whole write must roll back.
  ASSERT_FALSE(
      db_->exec("CREATE TRIGGER tamper AFTER UPDATE ON characters BEGIN "
                "UPDATE characters SET title = 'tampered' WHERE id = NEW.id; END"));
  // Id 7 is new, yet the trigger fires only on UPDATE, so the expected failure also shows that a
  // first write runs an update. The read-back looks for the title 'Warden', finds 'tampered', and
  // so matches no row.
  playerProfileWrite write(sampleRecord(7));
  error err = commit(write);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "character 7 profile and resources were not saved: no rows in result set");
  // The added text about the character must not hide the cause: callers can still recognise the
  // error as noRows.
  EXPECT_TRUE(is(err, noRows()));
  // The rows in both tables and the world's last character id belong to one transaction, so all
  // three must be back at their starting state.
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id = 7"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM players WHERE id = 7"), 0);
  EXPECT_EQ(count("SELECT last_character_id FROM world"), 0);
}

TEST_F(CharacterRecordTest, NonFinitePositionIsNeverStored) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct {
    int coordinate;  // 0-2 position, 3-6 rotation
    float value;
  } cases[] = {{0, nan}, {2, inf}, {4, -inf}, {6, nan}};
  for (const auto& c : cases) {
    characterRecord r = sampleRecord(8);
    // Indexes 0 to 2 pick a position coordinate, and the rest are shifted by three: 4 becomes
    // Rotation[1].
    if (c.coordinate < 3) r.Position.Position[c.coordinate] = c.value;
    else r.Position.Rotation[c.coordinate - 3] = c.value;
    playerProfileWrite profile(r);
    EXPECT_EQ(commit(profile).message(), "character 8 position or rotation is not finite");
    EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id = 8"), 0);
  }

  // The position write refuses it too, leaving the stored position alone.
  characterRecord good = sampleRecord(8);
  playerProfileWrite first(good);
  ASSERT_FALSE(commit(first));
  playerPositionWrite move;
  move.record = good;
  move.record.Position.Position[1] = nan;
  move.updatePosition = true;
  EXPECT_EQ(commit(move).message(), "character 8 position or rotation is not finite");
  EXPECT_EQ(readRecord(8), good);
}

// Walks through the parts of a position write. updatePosition covers position and vitals,
// updateConnectedTime covers the play time, and the effects are stored even when neither flag is
// set. The profile is written only when the character has no row yet.
TEST_F(CharacterRecordTest, PositionWrite) {
  const wallTime now = wallTime(1'900'000'000s);
  characterRecord r = sampleRecord(21);

  // The first position write of a never-stored player inserts both rows.
  playerPositionWrite first;
  first.record = r;
  first.now = now;
  first.updatePosition = true;
  ASSERT_FALSE(commit(first));
  EXPECT_EQ(readRecord(21), r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM players WHERE id = 21"), 1);

  // Position and vitals change; the profile columns are not touched.
  characterRecord moved = r;
  moved.Position = storedPosition{
      .Playfield = 705, .Position = {960, 16.5f, 510}, .Rotation = {0, 0, 0, 1}, .ReturnPlayfield = 0, .ReturnDoor = 0};
  moved.Vitals.Health = 3;
  moved.Profile.Name = "Not Written";
  playerPositionWrite move;
  move.record = moved;
  move.now = now;
  move.updatePosition = true;
  move.connectedSeconds = 3600;
  move.updateConnectedTime = true;
  ASSERT_FALSE(commit(move));
  characterRecord expect = moved;
  expect.Profile = r.Profile;
  EXPECT_EQ(readRecord(21), expect);
  EXPECT_EQ(count("SELECT connected_seconds FROM players WHERE id = 21"), 3600);

  // Only the nanos: position and vitals stay as stored.
  playerPositionWrite nanosOnly;
  // This record still carries the original position and vitals, which differ from the moved ones
  // now stored. Were they written without the flag, the comparison with expect would fail.
  nanosOnly.record = sampleRecord(21);
  nanosOnly.now = now;
  nanosOnly.effects = {activeNano{.program = 100, .caster = 21, .remaining = 5s}};
  ASSERT_FALSE(commit(nanosOnly));
  EXPECT_EQ(readRecord(21), expect);
  EXPECT_EQ(count("SELECT COUNT(*) FROM active_nanos WHERE character_id = 21"), 1);

  // The connected time of a player without a row fails the write.
  playerPositionWrite missing;
  // Player 22 was never stored, and without updatePosition the write does not insert the rows. The
  // update then touches 0 rows, which counts as an error rather than as nothing to do.
  missing.record = sampleRecord(22);
  missing.updateConnectedTime = true;
  EXPECT_EQ(commit(missing).message(), "players 22 update affected 0 rows");
}

TEST_F(CharacterRecordTest, ActiveNanos) {
  playerProfileWrite player(sampleRecord(30));
  ASSERT_FALSE(commit(player));
  const wallTime now = wallTime(1'900'000'000s);
  std::vector<activeNano> effects = {
      // paused, with a frozen remainder and an overdue tick
      activeNano{.program = 501, .caster = 30, .remaining = 90s, .ticksLeft = 3, .tickDelay = -2s},
      // running: measured from now
      activeNano{.program = 502, .caster = 1000001, .expiresAt = now + 10s, .ticksLeft = 2, .nextTick = now + 1s},
      // run out: stored with nothing left
      activeNano{.program = 503, .caster = 30, .expiresAt = now - 1s},
  };
  // All calls share one fixed now. Remaining times are stored relative to it, so the same list
  // yields the same numbers each time.
  auto write = [&](std::vector<activeNano> list) {
    databaseWriteFn fn([&](transaction& tx) { return writeActiveNanos(tx, 30, list, now); });
    return commit(fn);
  };
  ASSERT_FALSE(write(effects));
  std::vector<std::array<std::int64_t, 5>> rows;
  auto readRows = [&] {
    rows.clear();
    ASSERT_FALSE(
        db_->forEach("SELECT program_id, caster_id, remaining_ns, ticks_left, next_tick_ns FROM active_nanos "
                     "WHERE character_id = 30 ORDER BY program_id",
                     [&](const statement& row) -> error {
                       rows.push_back({row.int64(0), row.int64(1), row.int64(2), row.int64(3), row.int64(4)});
                       return {};
                     }));
  };
  readRows();
  // Program 502 ends at now + 10s and is stored as 10'000'000'000 ns. Program 503 ended a second
  // ago and is stored as 0, not as a negative remainder, while the overdue tick of 501 keeps its
  // -2 s.
  std::vector<std::array<std::int64_t, 5>> expect = {
      {501, 30, 90'000'000'000, 3, -2'000'000'000},
      {502, 1000001, 10'000'000'000, 2, 1'000'000'000},
      {503, 30, 0, 0, 0},
  };
  EXPECT_EQ(rows, expect);

  // The same list again rewrites nothing.
  ASSERT_FALSE(db_->exec(
      "CREATE TABLE nano_updates (n INTEGER); "
      "CREATE TRIGGER count_nano_updates AFTER UPDATE ON active_nanos BEGIN INSERT INTO nano_updates VALUES (1); END"));
  // The trigger counts an UPDATE even when it sets equal values, so a count of 0 means the
  // unchanged rows were not updated at all.
  ASSERT_FALSE(write(effects));
  EXPECT_EQ(count("SELECT COUNT(*) FROM nano_updates"), 0);

  // A shorter list deletes the others; an empty list deletes all.
  ASSERT_FALSE(write({effects[1]}));
  readRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], 502);
  ASSERT_FALSE(write({}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM active_nanos WHERE character_id = 30"), 0);

  // A row that does not hold what was written fails the write.
  ASSERT_FALSE(
      db_->exec("CREATE TRIGGER tamper_nano AFTER INSERT ON active_nanos BEGIN "
                "UPDATE active_nanos SET caster_id = 0 WHERE character_id = NEW.character_id "
                "AND program_id = NEW.program_id; END"));
  // The trigger turns caster 30 into 0 right after the insert, so the stored row no longer
  // matches. The count below shows that the failed write took the inserted row back with it.
  EXPECT_EQ(write({effects[0]}).message(), "character 30 active nano 501 was not saved");
  EXPECT_EQ(count("SELECT COUNT(*) FROM active_nanos WHERE character_id = 30"), 0);
}

TEST_F(CharacterRecordTest, SkillLocks) {
  playerProfileWrite player(sampleRecord(31));
  ASSERT_FALSE(commit(player));
  // The second pass locks the same skill again with a later time, which must replace the first.
  // That leaves one row in the table, and its half second must be kept.
  for (wallTime until : {wallTime(1'900'000'000s), wallTime(1'900'000'600'500'000'000ns)}) {
    databaseWriteFn lock([&](transaction& tx) { return writeSkillLock(tx, 31, 152, until); });
    ASSERT_FALSE(commit(lock));
    auto stored =
        db_->queryValue<wallTime>("SELECT locked_until FROM skill_locks WHERE player_id = 31 AND skill = 152");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, until);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM skill_locks"), 1);
  // A lock of a player without a row breaks the foreign key.
  databaseWriteFn orphan([&](transaction& tx) { return writeSkillLock(tx, 99, 152, wallTime(1'900'000'000s)); });
  // SQLite enforces foreign keys only on connections that have them switched on, so this also
  // shows that the writer's connection does.
  EXPECT_TRUE(commit(orphan));
}

}  // namespace
}  // namespace qv
