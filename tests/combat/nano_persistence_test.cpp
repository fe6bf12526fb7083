// Nano state across restarts: stored effects reattached to players (paused)
// and NPCs (running), the refund of an interrupted cast's reservation, and
// the stored skill locks.
#include "combat/nano_persistence.hpp"
#include "combat/skill_locks.hpp"

#include "database/npc_write.hpp"
#include "world/character_stats.hpp"
#include "../world/zone_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// The tests insert rows directly, run the restore, refund or lock loading, and compare the
// characters in the zone with what was stored. stored() puts a character in both the zone and the
// database, and a players row is what tells a player from an NPC there. effect() goes around the
// saving code, so it can also store tick states that a restore must refuse. It needs a characters
// row for the same ID first, made by stored() or by the test itself.
struct NanoPersistenceTest : zoneTest {
  std::shared_ptr<character> stored(std::uint32_t id, bool npc) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->npc = npc;
    c->appearance = 1 << 4;
    c->level = 1;
    zone->characters[id] = c;
    EXPECT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (?, ?)", id, "C" + std::to_string(id)));
    if (!npc) {
      EXPECT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", id));
    }
    return c;
  }
  void effect(std::uint32_t character, std::uint32_t program, std::uint32_t caster, std::int64_t remaining,
              int ticks = 0, std::int64_t delay = 0) {
    ASSERT_FALSE(
        db->exec("INSERT INTO active_nanos (character_id, program_id, caster_id, remaining_ns, ticks_left, "
                 "next_tick_ns) VALUES (?, ?, ?, ?, ?, ?)",
                 character, program, caster, remaining, ticks, delay));
  }
};

TEST_F(NanoPersistenceTest, PlayersGetPausedEffectsAndNPCEffectsRunFromTheRestore) {
  auto player = stored(1, false);
  auto npc = stored(1'000'000, true);
  effect(1, 157490, 1, 10'000'000'000);
  effect(1'000'000, 125772, 1, 10'000'000'000);
  // The string is an SQL condition on the effect rows. This one selects the effects of players, so
  // the NPC's row is left for the second half of the test.
  ASSERT_FALSE(restoreActiveNanos(*zone, "character_id IN (SELECT id FROM players)"));
  ASSERT_EQ(player->activeNanos.size(), 1u);
  EXPECT_EQ(player->activeNanos[0].expiresAt, wallTime{}) << "paused until the player joins";
  EXPECT_EQ(player->activeNanos[0].remaining, 10s);
  EXPECT_TRUE(npc->activeNanos.empty()) << "not selected";

  // So far the NPC has only a characters row. This stores its NPC state as present, in the same
  // playfield as the zone, before restoreNPCNanos looks for effects to bring back.
  zone->playfield = 705;
  npcState state;
  state.Character.Profile.ID = 1'000'000;
  state.Character.Profile.Name = "C1000000";
  state.Character.Position.Playfield = 705;
  state.Character.Position.Rotation = {0, 0, 0, 1};
  state.Present = true;
  databaseWriteFn write([&](transaction& tx) { return writeNPCState(tx, state, nullptr); });
  ASSERT_FALSE(world.writer.commit(write));
  ASSERT_FALSE(restoreNPCNanos(*zone));
  ASSERT_EQ(npc->activeNanos.size(), 1u);
  // The NPC's effect restarts at once with its full stored 10s counted from the restore, where the
  // player's stays paused with the same 10s in remaining.
  EXPECT_EQ(npc->activeNanos[0].expiresAt, now() + 10s) << "however long the zone slept";
}

TEST_F(NanoPersistenceTest, AStoredEffectThatCannotBeRebuiltStopsTheRestore) {
  struct refusal {
    std::uint32_t program;
    int ticks;
    std::int64_t delay;
    std::string message;
  };
  // An unknown program, ticks left on a program that is restored without any in the test above,
  // and a tick delay with no ticks left. Each must stop the restore with an error naming the
  // character.
  const std::vector<refusal> cases = {
      {999, 0, 0, "character 1 has an unsupported active nano 999"},
      {157490, 2, 0, "character 1 has unexpected nano tick state"},
      {157490, 0, -5, "character 1 has unexpected nano tick state"},
  };
  stored(1, false);
  for (const auto& c : cases) {
    // Only one bad row may exist at a time, or the error could come from an earlier case.
    ASSERT_FALSE(db->exec("DELETE FROM active_nanos"));
    effect(1, c.program, 1, 1'000'000, c.ticks, c.delay);
    EXPECT_EQ(restoreActiveNanos(*zone, "1").message(), c.message) << c.program;
  }
  // A row of a character this server does not hold.
  ASSERT_FALSE(db->exec("DELETE FROM active_nanos"));
  // Character 9 has a row but is not in zone->characters. The condition 1 selects every effect, so
  // the restore meets this one and refuses it even though program 157490 itself can be restored.
  ASSERT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (9, 'Elsewhere')"));
  effect(9, 157490, 9, 1'000'000);
  EXPECT_EQ(restoreActiveNanos(*zone, "1").message(), "character 9 has an unsupported active nano 157490");
}

TEST_F(NanoPersistenceTest, ARefundReturnsTheStoredReservationUpToTheMaximum) {
  auto c = stored(1, false);
  const std::uint32_t maximum = maximumNano(*zone->statTables, *c);
  // The values are unsigned, so a maximum below 20 would make the subtraction on the next line
  // wrap around.
  ASSERT_GE(maximum, 20u);
  c->nano = maximum - 20;
  c->nanoReserved = 30;
  // The row's nano of 0 differs from memory on purpose. Memory gives maximum - 20 + 30, capped at
  // the maximum; for any maximum above 30, the stored 0 plus 30 would fall short of it.
  ASSERT_FALSE(db->exec("UPDATE characters SET nano = 0, nano_reserved = 30 WHERE id = 1"));
  ASSERT_FALSE(refundNanoReservation(*zone, *c));
  EXPECT_EQ(c->nano, maximum) << "not " << maximum + 10;
  EXPECT_EQ(c->nanoReserved, 0u);
  EXPECT_EQ(c->savedVitals.Nano, maximum);
  EXPECT_EQ(c->savedVitals.NanoReserved, 0u);
  EXPECT_EQ(count("SELECT nano FROM characters WHERE id = 1"), static_cast<int>(maximum));
  EXPECT_EQ(count("SELECT nano_reserved FROM characters WHERE id = 1"), 0);

  // Nothing stored to refund: memory takes the stored nano, nothing is written.
  ASSERT_FALSE(db->exec("UPDATE characters SET nano = 4 WHERE id = 1"));
  // The refund above left the stored reservation at 0, so the 6 held in memory is not paid out:
  // the row decides, and memory goes from 9 to the stored 4.
  c->nano = 9;
  c->nanoReserved = 6;
  ASSERT_FALSE(refundNanoReservation(*zone, *c));
  EXPECT_EQ(c->nano, 4u);
  EXPECT_EQ(c->nanoReserved, 0u);

  // No row: the character stays as it was.
  auto ghost = std::make_shared<character>(*c);
  ghost->id = 77;
  ghost->nano = 5;
  ghost->nanoReserved = 3;
  EXPECT_TRUE(is(refundNanoReservation(*zone, *ghost), noRows()));
  EXPECT_EQ(ghost->nano, 5u);
  EXPECT_EQ(ghost->nanoReserved, 3u);
}

TEST_F(NanoPersistenceTest, OnlyLocksThatEndAfterTheLoadAreRestored) {
  auto c = stored(1, false);
  const auto lock = [&](std::uint32_t skill, wallTime until) {
    ASSERT_FALSE(db->exec("INSERT INTO skill_locks (player_id, skill, locked_until) VALUES (1, ?, ?)", skill, until));
  };
  lock(100, now() + 1s);
  // A lock ending exactly at the load counts as over, so only skill 100, with a second left, is
  // restored.
  lock(101, now());
  lock(102, now() - 1s);
  ASSERT_FALSE(loadSkillLocks(*zone));
  EXPECT_EQ(c->skillLocks, (std::map<std::uint32_t, wallTime>{{100, now() + 1s}}));
}

}  // namespace
}  // namespace qv
