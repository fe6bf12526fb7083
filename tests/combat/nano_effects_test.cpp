// Running nano effects on one zone: the listing messages, the player's
// cancellation (stored before the zone takes it, refused for an effect it may
// not cancel), expiry in the nano step, and the freezing of a leaver's
// effects.
#include "combat/nano_effects.hpp"
#include "combat/handlers.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "protocol/message_types.hpp"
#include "stats/nano_records.hpp"
#include "teams/teams.hpp"
#include "world/character_stats.hpp"
#include "../world/zone_fixture.hpp"
#include "protocol/identity_types.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace qv {
namespace {

using namespace std::chrono_literals;

// The tests put a player with running effects into the zone's memory, the database and the client
// table, then cancel, expire or pause those effects. Each result is checked in up to three places:
// the character's activeNanos list, its active_nanos rows and the packets its client received.
// Time moves only through clk.advance, so remaining times can be compared to the nanosecond.
// addPlayer puts effects in memory only, so a test that needs rows beforehand calls
// saveActiveNanos first.
constexpr std::uint32_t player = 7;
constexpr std::uint32_t healthBuff = 400001;
constexpr std::uint32_t uncancellable = 400002;

std::uint32_t typeOf(const std::vector<std::uint8_t>& p) { return getU32(p, 20); }
std::uint32_t aboutOf(const std::vector<std::uint8_t>& p) { return getU32(p, 28); }
// Body words start at byte 36, so word(p, 4) reads bytes 52 to 55. These offsets fit received
// packets; a message built by removal() begins with its type at byte 0, so every field there sits
// 20 bytes earlier.
std::uint32_t word(const std::vector<std::uint8_t>& p, std::size_t i) { return getU32(p, 36 + 4 * i); }

struct NanoEffectsTest : zoneTest {
  // A deque, because content.NanosByID keeps pointers to the elements: push_back on a deque leaves
  // them valid, while a growing vector would move the items and leave the pointers dangling.
  std::deque<Item> programs;

  void SetUp() override {
    zoneTest::SetUp();
    addProgram(healthBuff, 0x10000);
    // This mask contains the 0x10000 of healthBuff and adds 0x80000000 and 0x8000. The flags are
    // the only difference between the two programs apart from their IDs.
    addProgram(uncancellable, 0x80018000);
  }
  void addProgram(std::uint32_t id, std::uint32_t flags) {
    Item p;
    p.RecordType = nanoProgramRecordType;
    p.ID = id;
    p.HeaderWords = {nanoItemIdentity, 0, 0, 0};
    p.Stats.Pairs = {{0, flags}};
    programs.push_back(p);
    content.NanosByID[id] = &programs.back();
  }
  // A stored player with a ready client, carrying `effects`.
  std::shared_ptr<character> addPlayer(std::vector<activeNano> effects) {
    auto c = std::make_shared<character>();
    c->id = player;
    c->name = "Weaver";
    c->playfield = 950;
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 1;
    c->health = 50;
    c->activeNanos = std::move(effects);
    // The saved copy, the live value and the row inserted below start out equal, so a later
    // difference comes from the code under test.
    c->savedVitals.Health = c->health;
    zone->characters[player] = c;
    // The stored effects depend on this row: once a test deletes it, saving the character's
    // effects fails.
    EXPECT_FALSE(db->exec("INSERT INTO characters (id, name, health) VALUES (?, ?, ?)", player, c->name, c->health));
    EXPECT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", player));
    connect(player);
    return c;
  }
  // The end is an absolute time, so advancing the clock shortens what is left. A paused effect
  // instead has a default expiresAt and keeps its time in remaining.
  activeNano running(std::uint32_t program, nanoseconds left) {
    return activeNano{.program = program, .caster = player, .expiresAt = now() + left};
  }
  // Builds a client's cancellation request of nine words, 36 bytes. A shorter length drops the
  // words that no longer fit whole: 32 bytes hold eight words and lose the program at byte 32.
  std::vector<std::uint8_t> removal(std::uint32_t program, std::size_t length = 36) {
    std::vector<std::uint8_t> m(length);
    const std::uint32_t words[] = {characterActionMessage, characterIdentity, player, 0, 65, 0, 0, 53019, program};
    for (std::size_t i = 0; i < std::size(words) && 4 * i + 4 <= length; ++i) putU32(m, 4 * i, words[i]);
    return m;
  }
  // Rows hold the time left rather than an end time, and come back sorted by program, so
  // comparisons do not depend on the order in which they were written.
  std::vector<std::tuple<std::uint32_t, std::int64_t>> storedRows() {
    std::vector<std::tuple<std::uint32_t, std::int64_t>> rows;
    EXPECT_FALSE(db->forEach(
        "SELECT program_id, remaining_ns FROM active_nanos WHERE character_id=? ORDER BY program_id",
        [&](const statement& row) -> error {
          std::uint32_t program = 0;
          std::int64_t remaining = 0;
          if (error err = row.scan(program, remaining)) return err;
          rows.emplace_back(program, remaining);
          return {};
        },
        player));
    return rows;
  }
};

TEST_F(NanoEffectsTest, EffectsAreListedWithTheirTimeRoundedUpToHundredths) {
  character c;
  c.id = player;
  // Times are rounded up: 1ns and 10ms both give 1, 10ms + 1ns gives 2, and the paused 2s gives
  // 200. Rounding up keeps an effect that is still running from being shown with no time left.
  // Program 5 has no expiresAt, so its time comes from remaining.
  c.activeNanos = {running(1, 1ns), running(2, 0ns), running(3, 10ms), running(4, 10ms + 1ns),
                   activeNano{.program = 5, .caster = 9, .remaining = 2s}};
  const auto listed = activeNanoPackets(c, now());
  ASSERT_EQ(listed.size(), 4u) << "an effect at exactly 0 is not listed";
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> want = {{1, 1}, {3, 1}, {4, 2}, {5, 200}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(typeOf(listed[i]), characterActionMessage);
    EXPECT_EQ(aboutOf(listed[i]), player);
    EXPECT_EQ(word(listed[i], 0), 177u);
    EXPECT_EQ(word(listed[i], 1), 53019u);
    EXPECT_EQ(word(listed[i], 2), want[i].first);
    EXPECT_EQ(word(listed[i], 4), want[i].second) << "program " << want[i].first;
  }
  EXPECT_EQ(word(listed[3], 3), 9u) << "the caster";
}

TEST_F(NanoEffectsTest, ThePlayerCancelsAnEffectStoredFirstAndSeenByItsClient) {
  auto c = addPlayer({running(uncancellable, 30s), running(healthBuff, 60s)});
  // Writes both rows, so that the cancellation below has something stored to remove.
  ASSERT_FALSE(saveActiveNanos(*zone, *c, now()));
  ASSERT_EQ(storedRows().size(), 2u);

  // A wrong length is an error, unlike the well-formed requests below, which are refused without
  // one.
  EXPECT_EQ(handleNanoRemoval(*zone, zone->clients.at(player), removal(healthBuff, 32)).message(),
            "invalid nano removal length");
  auto foreign = removal(healthBuff);
  // Byte 8 holds the character the request is about; here it names someone other than the client's
  // own player.
  putU32(foreign, 8, player + 1);
  // An effect that may not be cancelled, one that is not running, and a request for another
  // character: each returns no error, changes nothing and sends nothing.
  const std::vector<std::vector<std::uint8_t>> ignored = {removal(uncancellable), removal(999), foreign};
  for (const auto& m : ignored) ASSERT_FALSE(handleNanoRemoval(*zone, zone->clients.at(player), m));
  EXPECT_EQ(c->activeNanos.size(), 2u);
  EXPECT_TRUE(received(player).empty());

  clk.advance(10s);
  ASSERT_FALSE(handleNanoRemoval(*zone, zone->clients.at(player), removal(healthBuff)));
  ASSERT_EQ(zone->characters.at(player)->activeNanos.size(), 1u);
  EXPECT_EQ(zone->characters.at(player)->activeNanos[0].program, uncancellable);
  // The save also refreshes the effect that stays: 30s less the 10s that passed leaves 20s, given
  // in nanoseconds.
  EXPECT_EQ(storedRows(), (std::vector<std::tuple<std::uint32_t, std::int64_t>>{{uncancellable, 20'000'000'000}}));
  const auto got = received(player);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(typeOf(got[0]), characterActionMessage);
  // The client gets the same action number 65 that its request carried, with the ended program in
  // body word 4.
  EXPECT_EQ(word(got[0], 0), 65u);
  EXPECT_EQ(word(got[0], 3), player);
  EXPECT_EQ(word(got[0], 4), healthBuff);
}

TEST_F(NanoEffectsTest, AFailedSaveChangesNothingAndSendsNothing) {
  auto c = addPlayer({running(healthBuff, 60s)});
  ASSERT_FALSE(db->exec("DELETE FROM players WHERE id=?", player));
  ASSERT_FALSE(db->exec("DELETE FROM characters WHERE id=?", player));  // the rows' character is gone
  const character before = *c;
  // An error converts to true when it is set, so this line demands a failure. Memory must then
  // still match the copy taken before, or the player would lose an effect that was never removed
  // from storage.
  EXPECT_TRUE(handleNanoRemoval(*zone, zone->clients.at(player), removal(healthBuff)));
  EXPECT_EQ(c->activeNanos, before.activeNanos);
  EXPECT_TRUE(received(player).empty());
}

TEST_F(NanoEffectsTest, TheNanoStepEndsRunOutEffectsButLeavesTicksToThePeriodicStep) {
  // After 5s the first two effects are exactly at their end and the third has 55s left. Reaching
  // the end is enough to expire, so healthBuff goes, while the second stays only because of the
  // ticks set below.
  auto c = addPlayer({running(healthBuff, 5s), running(uncancellable, 5s), running(400003, 60s)});
  c->activeNanos[1].ticksLeft = 2;
  c->activeNanos[1].nextTick = now() + 1h;  // not due: the periodic step leaves it alone
  c->position = {1000, 0, 1000};            // far from the NPC
  auto npc = addNPC(1'000'000);
  // This effect is 4s past its end when the step runs, so only the NPC's distance from the player
  // can explain that it is kept.
  npc->activeNanos = {activeNano{.program = healthBuff, .caster = player, .expiresAt = now() + 1s}};
  ASSERT_FALSE(saveActiveNanos(*zone, *c, now()));
  clk.advance(5s);
  advanceNanos(*zone, now());
  ASSERT_EQ(c->activeNanos.size(), 2u);
  EXPECT_EQ(c->activeNanos[0].program, uncancellable) << "ticks left: the periodic step ends it";
  EXPECT_EQ(c->activeNanos[1].program, 400003u);
  EXPECT_EQ(storedRows().size(), 2u);
  EXPECT_EQ(npc->activeNanos.size(), 1u) << "an NPC outside the players' active window keeps its effects";
}

// The expiries of one step are stored together, yet each stands alone: a
// character whose write fails keeps its effects while the others lose theirs.
TEST_F(NanoEffectsTest, TheStepsExpiriesAreStoredTogetherButFailAlone) {
  auto c = addPlayer({running(healthBuff, 1s)});
  // Unlike the distant pair in the test before, these NPCs and the player keep positions close
  // enough for the step to reach both NPCs.
  std::vector<std::shared_ptr<character>> npcs{addNPC(1'000'000), addNPC(1'000'001, 950, {110, 0, 100})};
  for (auto& npc : npcs)
    npc->activeNanos = {activeNano{.program = healthBuff, .caster = player, .expiresAt = now() + 1s}};
  ASSERT_FALSE(db->exec("DELETE FROM players WHERE id=?", player));
  ASSERT_FALSE(db->exec("DELETE FROM characters WHERE id=?", player));  // the player's write fails
  clk.advance(2s);
  advanceNanos(*zone, now());
  EXPECT_EQ(c->activeNanos.size(), 1u) << "kept, to be tried again";
  for (auto& npc : npcs) EXPECT_TRUE(npc->activeNanos.empty()) << npc->id;
  // Both NPCs are in the database after the step, although the player's write in the same step
  // failed.
  EXPECT_EQ(count("SELECT count(*) FROM npcs"), 2);
}

// Two buffs running out in one step end as two removals would: each one's
// end, maximum, health, nano and team display before the next one's.
TEST_F(NanoEffectsTest, EffectsRunningOutTogetherEndOneAfterAnother) {
  constexpr std::uint32_t nanoMaximumBuff = 400010, healthMaximumBuff = 400011, mate = 8;
  // Nano Pool (132) feeds the nano maximum; a stat-1 bonus is a direct
  // health bonus, left out of the health maximum shown.
  for (const auto& [program, stat] : {std::pair{nanoMaximumBuff, 132}, std::pair{healthMaximumBuff, 1}}) {
    // Each program gets one function that raises the given stat by 100. addProgram has already put
    // a pointer to programs.back() in the content, so the section added here is seen through that
    // pointer.
    addProgram(program, 0x10000);
    ItemFunction raise;
    raise.ID = 53045;
    raise.Arguments.resize(2);
    raise.Arguments[0].Integer = stat;
    raise.Arguments[1].Integer = 100;
    ItemSection& section = programs.back().Sections.emplace_back();
    section.Type = 2;
    section.Subtype = 0;
    section.Functions = {raise};
  }
  // The zone switches to a copy of its tables whose records point to this test's content, where
  // the two buffs are defined. This has to come before the maximums are computed below, since
  // those must include the buffs.
  auto tables = std::make_shared<statContent>(*zone->statTables);
  tables->records = &content;
  zone->statTables = tables;

  auto c = addPlayer({running(nanoMaximumBuff, 1s), running(healthMaximumBuff, 1s)});
  // Health and nano start at the buffed maximum, so losing the nano buff also forces the current
  // nano down. That is why a message with the current value is expected after the one with the new
  // maximum.
  c->health = c->savedVitals.Health = maximumHealth(*zone->statTables, *c);
  c->nano = c->savedVitals.Nano = maximumNano(*zone->statTables, *c);
  // The mate is a copy of the player, made before the team is set, so both get the team further
  // down. Its effects are cleared so that only the player's run out.
  auto other = std::make_shared<character>(*c);
  other->id = mate;
  other->name = "Mender";
  other->activeNanos.clear();
  zone->characters[mate] = other;
  // Each client must have the other character in view; the mate's packets below are about the
  // player.
  connect(mate).players.insert(player);
  zone->clients.at(player)->players.insert(mate);
  auto team = std::make_shared<const playerTeam>(playerTeam{.id = 1, .leader = player, .members = {player, mate}});
  c->team = other->team = team;
  ASSERT_FALSE(saveActiveNanos(*zone, *c, now()));
  // received() returns everything sent so far, so these counts mark where the messages of the step
  // begin.
  const std::map<std::uint32_t, std::size_t> seen{{player, received(player).size()}, {mate, received(mate).size()}};

  clk.advance(2s);
  advanceNanos(*zone, now());
  EXPECT_TRUE(c->activeNanos.empty());
  EXPECT_TRUE(storedRows().empty());

  // Each message as (type, what it is about): the program of an effect's
  // end, the stat of a stat message.
  const auto shown = [&](std::uint32_t id) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    const auto all = received(id);
    for (std::size_t i = seen.at(id); i < all.size(); ++i) {
      const std::uint32_t t = typeOf(all[i]);
      out.emplace_back(t, t == characterActionMessage ? word(all[i], 4)
                          : t == characterStatMessage ? word(all[i], 0)
                                                      : 0);
    }
    return out;
  };
  const std::pair<std::uint32_t, std::uint32_t> healthEnds{characterActionMessage, healthMaximumBuff},
      nanoEnds{characterActionMessage, nanoMaximumBuff}, snapshot{healthSnapshotMessage, 0},
      nanoMaximum{characterStatMessage, 221}, nanoNow{characterStatMessage, 214}, display{teamResourceMessage, 0};
  // The effects end from the back of the list: healthMaximumBuff was listed second and ends first.
  // The current nano goes to the player alone, while the mate gets a team display after each of
  // the two ends.
  EXPECT_EQ(shown(player), (std::vector{healthEnds, snapshot, nanoEnds, nanoMaximum, nanoNow}));
  EXPECT_EQ(shown(mate), (std::vector{healthEnds, snapshot, display, nanoEnds, nanoMaximum, display}));
}

TEST_F(NanoEffectsTest, ALeaverIsFrozenAndStoredAndTheWriteLeavesVitalsAloneUnlessAsked) {
  auto c = addPlayer({running(healthBuff, 60s)});
  c->activeNanos[0].ticksLeft = 3;
  c->activeNanos[0].nextTick = now() + 2s;
  clk.advance(20s);
  ASSERT_FALSE(pauseActiveNanos(*zone, *c, now()));
  // A default expiresAt marks the effect as paused. What was left moves to remaining, 60s - 20s =
  // 40s, and the next tick becomes a delay, 2s - 20s = -18s.
  EXPECT_EQ(c->activeNanos[0].expiresAt, wallTime{});
  EXPECT_EQ(c->activeNanos[0].remaining, 40s);
  EXPECT_EQ(c->activeNanos[0].tickDelay, -18s) << "an overdue tick stays overdue";
  clk.advance(1h);
  EXPECT_EQ(remainingAt(c->activeNanos[0], now()), 40s) << "a paused effect does not run down";
  // No separate save was made, so pauseActiveNanos wrote this row itself.
  EXPECT_EQ(storedRows(), (std::vector<std::tuple<std::uint32_t, std::int64_t>>{{healthBuff, 40'000'000'000}}));

  // The write's list of effects is left empty and updateVitals is not set, so the first commit may
  // clear the rows but must not store the health of 1.
  playerNanosWrite write;
  write.player = player;
  write.health = 1;
  write.nano = 1;
  write.now = now();
  ASSERT_FALSE(world.writer.commit(write));
  auto health = db->queryValue<std::int64_t>("SELECT health FROM characters WHERE id=?", player);
  ASSERT_TRUE(health && *health);
  EXPECT_EQ(**health, 50) << "no vitals without updateVitals";
  EXPECT_TRUE(storedRows().empty()) << "the empty list removes every row";
  write.updateVitals = true;
  ASSERT_FALSE(world.writer.commit(write));
  health = db->queryValue<std::int64_t>("SELECT health FROM characters WHERE id=?", player);
  EXPECT_EQ(**health, 1);
}

}  // namespace
}  // namespace qv
