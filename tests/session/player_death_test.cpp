// A player's death as stored: the three checked statements and the reclaim
// times, all or nothing.
#include "session/player_death.hpp"

#include "database/value_forms.hpp"

#include "mortal_fixture.hpp"

namespace qv {
namespace {

struct deathTest : mortalFixture {
  std::string stored() {
    return row("SELECT health || ',' || nano || ',' || experience FROM characters WHERE id = 9") + ";" +
           row("SELECT item_id || '@' || coalesce(reclaim_at, '-') FROM item_locations ORDER BY item_id") + ";" +
           row("SELECT count(*) FROM active_nanos");
  }
  // The dead copy: both items waiting for reclaim from a whole second.
  character dead() {
    character d = *c;
    d.health = 0;
    d.nano = 3;
    d.experience = 450;
    d.inventory->Reclaim = {reclaimItem{d.inventory->Items[0], wallTime{} + std::chrono::seconds(1767323045)},
                            reclaimItem{d.inventory->Items[1], wallTime{} + std::chrono::milliseconds(1767323045250)}};
    d.inventory->Items.clear();
    return d;
  }
};

TEST_F(deathTest, TheDeathWriteStoresAllOrNothing) {
  const std::string before = stored();

  // Each statement's row count is checked; a failure leaves every row as it was.
  struct planted {
    const char* name;
    const char* plant;  // run before the write
    const char* undo;   // run after it
    std::uint32_t id;   // the player the write names
    const char* message;
  };
  for (const planted& p :
       {planted{"no character row", "SELECT 1", "SELECT 1", 99, "player 99 death update affected 0 rows"},
        planted{
            "an active nano the zone does not hold",
            "INSERT INTO active_nanos (character_id, program_id, caster_id, remaining_ns, ticks_left, next_tick_ns) "
            "VALUES (9, 1, 9, 1, 0, 0)",
            "DELETE FROM active_nanos", player, "player 9 death removed 1 of 0 active nanos"},
        planted{"a reclaim item no longer carried",
                "UPDATE item_locations SET player_id = NULL, bank_player_id = 9 WHERE item_id = 2",
                "UPDATE item_locations SET player_id = 9, bank_player_id = NULL WHERE item_id = 2", player,
                "reclaim item 2 placement update affected 0 rows"}}) {
    SCOPED_TRACE(p.name);
    ASSERT_FALSE(db->exec(p.plant));
    const std::string planted = stored();
    character d = dead();
    auto write = preparePlayerDeath(*zone, d);
    write->player = p.id;
    error err = zone->databaseWriter.commit(*write);
    EXPECT_EQ(err.message(), p.message);
    EXPECT_EQ(stored(), planted);
    ASSERT_FALSE(db->exec(p.undo));
  }
  EXPECT_EQ(stored(), before);

  // Committed: the times in RFC 3339 (no fraction for a whole second), then
  // the zone remembers them and a second write leaves them alone.
  character d = dead();
  auto write = preparePlayerDeath(*zone, d);
  ASSERT_FALSE(zone->databaseWriter.commit(*write));
  EXPECT_EQ(stored(), "0,3,450;1@2026-01-02T03:04:05Z|2@2026-01-02T03:04:05.25Z;0");
  rememberPlayerDeath(*zone, d);
  EXPECT_EQ(d.savedVitals.Health, 0u);
  EXPECT_EQ(d.savedVitals.Nano, 3u);
  EXPECT_EQ(d.savedProfile.Experience, 450u);
  EXPECT_EQ(zone->itemPlacements.at(1).ReclaimAt, "2026-01-02T03:04:05Z");
  EXPECT_TRUE(preparePlayerDeath(*zone, d)->reclaim.empty());
}

}  // namespace
}  // namespace qv
