// Heals on one zone: a direct heal reported to both sides, the health
// payment shared with the team mates in reach and its toll, and the ticks of
// the nano step (periodic damage on NPCs, periodic heals and the toll on
// players) with what they store: only a death or a broken effect.
#include "combat/heals.hpp"
#include "combat/nano_casts.hpp"
#include "combat/nano_effects.hpp"
#include "items/inventory.hpp"
#include "teams/teams.hpp"
#include "stats/nano_records.hpp"
#include "world/character_stats.hpp"

#include "fight_fixture.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t healer = 1, patient = 2;
constexpr std::uint32_t creepingRot = 310005, mend = 310006, slowMend = 310007;
constexpr std::uint32_t payment = 43374, gift = 43373, toll = 43372;
constexpr std::uint32_t damageMessage = 0x4727213E;

struct HealsTest : fightTest {
  std::shared_ptr<character> player;
  std::deque<Item> programs;
  std::map<std::uint32_t, std::size_t> seen;

  void SetUp() override {
    fightTest::SetUp();
    readRecordsFromContent();
    for (std::uint32_t id : {creepingRot, mend, slowMend, payment, gift, toll})
      content.NanosByID[id] = shippedContent().nano(id);
    player = stored(addPlayer(healer));
    player->inventory = box<playerInventory>::of();
    player->inventory->LearnedNanos = {mend, slowMend, payment};
    player->nano = maximumNano(*zone->statTables, *player);
    player->savedVitals.Nano = player->nano;
    zone->clients.at(healer)->target = true;
  }
  // The character's row beside the zone's entry, with its saved vitals.
  std::shared_ptr<character> stored(std::shared_ptr<character> c) {
    c->savedVitals.Health = c->health;
    EXPECT_FALSE(db->exec("INSERT INTO characters (id, name, health) VALUES (?, ?, ?)", c->id, c->name, c->health));
    EXPECT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", c->id));
    return c;
  }
  // A copy of a shipped program under a new id with its effect function's
  // arguments replaced.
  std::uint32_t variant(std::uint32_t of, std::uint32_t id, std::vector<std::int32_t> arguments) {
    Item& p = programs.emplace_back(*shippedContent().nano(of));
    p.ID = id;
    auto& f = (*p.Sections[2].Functions)[0];
    for (std::size_t i = 0; i < arguments.size(); ++i) f.Arguments[i].Integer = arguments[i];
    content.NanosByID[id] = &p;
    return id;
  }
  void land(std::uint32_t program, std::uint32_t target) {
    std::vector<std::uint8_t> m(36);
    const std::uint32_t words[] = {
        characterActionMessage, characterIdentity, healer, 0, 19, characterIdentity, target, 53019, program};
    for (std::size_t i = 0; i < std::size(words); ++i) putU32(m, 4 * i, words[i]);
    auto client = zone->clients.at(healer);
    ASSERT_FALSE(handleNanoCast(*zone, client, m));
    ASSERT_TRUE(client->nanoCast) << "the cast of " << program << " was refused";
    for (int i = 0; i < 40 && client->nanoCast; ++i) nanoStep(250ms);
    ASSERT_FALSE(client->nanoCast);
  }
  void nanoStep(nanoseconds dt) {
    clk.advance(dt);
    advanceNanos(*zone, now());
  }
  // A packet of `id`'s client: the later layout (the casting client) has
  // the type at 16, the character at 24 and the body from 29; the earlier
  // one at 20, 28 and 36.
  struct packet {
    std::uint32_t type, about;
    std::vector<std::uint8_t> bytes;
    std::size_t body;
    std::uint32_t word(std::size_t i) const { return getU32(bytes, body + 4 * i); }
  };
  // The packets `id` received since the last call.
  std::vector<packet> fresh(std::uint32_t id) {
    const bool later = zone->clients.at(id)->target;
    auto all = received(id);
    std::vector<packet> out;
    for (std::size_t i = std::min(seen[id], all.size()); i < all.size(); ++i) {
      const auto& p = all[i];
      out.push_back(later ? packet{getU32(p, 16), getU32(p, 24), p, 29} : packet{getU32(p, 20), getU32(p, 28), p, 36});
    }
    seen[id] = all.size();
    return out;
  }
  // The character actions (the character, then words 0 to 4) among them.
  std::vector<std::vector<std::uint32_t>> actionsOf(std::uint32_t id, std::uint32_t action) {
    std::vector<std::vector<std::uint32_t>> out;
    for (const auto& p : fresh(id)) {
      if (p.type != characterActionMessage || p.word(0) != action) continue;
      out.push_back({p.about, p.word(0), p.word(1), p.word(2), p.word(3), p.word(4)});
    }
    return out;
  }
  std::int64_t storedHealth(std::uint32_t id) {
    return count("SELECT health FROM characters WHERE id=" + std::to_string(id));
  }
  std::uint32_t maximum(const character& c) { return maximumHealth(*zone->statTables, c); }
};

TEST_F(HealsTest, ADirectHealReportsToBothSidesAndNeverPassesTheMaximum) {
  auto other = stored(addPlayer(patient, {101, 0, 101}));
  const std::uint32_t full = maximum(*other);
  ASSERT_GE(full, 31u);
  other->health = other->savedVitals.Health = full - 30;
  zone->clients.at(healer)->players.insert(patient);
  zone->clients.at(patient)->players.insert(healer);
  land(mend, patient);
  const std::uint32_t healed = other->health - (full - 30);
  EXPECT_GE(healed, 20u);
  EXPECT_LE(healed, 30u);
  EXPECT_EQ(storedHealth(patient), other->health);
  EXPECT_EQ(actionsOf(healer, 130),
            (std::vector<std::vector<std::uint32_t>>{{healer, 130, characterIdentity, patient, 0, healed}}));
  EXPECT_EQ(actionsOf(patient, 129),
            (std::vector<std::vector<std::uint32_t>>{{patient, 129, characterIdentity, healer, 0, healed}}));
  EXPECT_TRUE(other->activeNanos.empty()) << "a direct heal attaches nothing";

  // 20 exactly, 5 below the maximum: up to the maximum and no further.
  const std::uint32_t exact = variant(mend, 310106, {27, 20, 20, 0});
  player->inventory->LearnedNanos.push_back(exact);
  other->health = other->savedVitals.Health = full - 5;
  player->nanoRechargeUntil = {};
  land(exact, patient);
  EXPECT_EQ(other->health, full);
  EXPECT_EQ(actionsOf(healer, 130).at(0).at(5), 5u);
}

TEST_F(HealsTest, ThePaymentHealsTheCasterAndTheMatesInReachAndLeavesItsToll) {
  // Mates: in reach at 20 m; 21 m away; in another playfield; dead; loading.
  struct mate {
    std::uint32_t id;
    vec3 at;
    bool healed;
  };
  const std::vector<mate> mates{{3, {120, 0, 101}, true},
                                {4, {121, 0, 101}, false},
                                {5, {100, 0, 101}, false},
                                {6, {100, 0, 101}, false},
                                {7, {100, 0, 101}, false}};
  auto team =
      std::make_shared<const playerTeam>(playerTeam{.id = 1, .leader = healer, .members = {3, healer, 4, 5, 6, 7, 8}});
  player->team = team;
  player->health = player->savedVitals.Health = 10;
  for (const mate& m : mates) {
    auto c = addPlayer(m.id, m.at);
    c->team = team;
    c->health = 10;
    stored(c);
  }
  zone->characters.at(5)->playfield = 951;
  zone->characters.at(6)->health = 0;
  zone->clients.at(7)->loading = true;

  land(payment, healer);
  const std::uint32_t selfHealed = player->health - 10;
  EXPECT_GE(selfHealed, 11u);
  EXPECT_LE(selfHealed, 15u);
  const auto reports = actionsOf(healer, 130);
  ASSERT_EQ(reports.size(), 2u) << "the caster first, then the mates in roster order";
  EXPECT_EQ(reports[0], (std::vector<std::uint32_t>{healer, 130, characterIdentity, healer, 0, selfHealed}));
  EXPECT_EQ(reports[1].at(3), 3u);
  for (const mate& m : mates) {
    SCOPED_TRACE(m.id);
    const character& c = *zone->characters.at(m.id);
    const auto told = actionsOf(m.id, 129);
    if (!m.healed) {
      EXPECT_EQ(c.health, m.id == 6 ? 0u : 10u);
      EXPECT_TRUE(told.empty());
      continue;
    }
    EXPECT_EQ(reports[1].at(5), c.health - 10);
    EXPECT_EQ(storedHealth(m.id), c.health);
    EXPECT_EQ(told,
              (std::vector<std::vector<std::uint32_t>>{{m.id, 129, characterIdentity, healer, 0, c.health - 10}}));
  }
  // The toll: stored with the caster's nano, announced with its 1500 hundredths.
  ASSERT_EQ(player->activeNanos.size(), 1u);
  const activeNano& t = player->activeNanos[0];
  EXPECT_EQ(t.program, toll);
  EXPECT_EQ(t.ticksLeft, 5u);
  EXPECT_EQ(t.expiresAt, now() + 15s);
  EXPECT_EQ(t.nextTick, now() + 2s);
  EXPECT_EQ(count("SELECT count(*) FROM active_nanos WHERE character_id=1 AND program_id=43372"), 1);
  EXPECT_EQ(storedHealth(healer), player->health);
  EXPECT_EQ(count("SELECT nano_reserved FROM characters WHERE id=1"), 0);
  bool announced = false;
  seen[healer] = 0;
  for (const auto& p : fresh(healer))
    announced |= p.type == characterActionMessage && p.word(0) == 177 && p.word(2) == toll && p.word(4) == 1500;
  EXPECT_TRUE(announced);
}

TEST_F(HealsTest, APaymentAtFullHealthReportsNothingHealedAndAFailedWriteChangesNothing) {
  player->health = player->savedVitals.Health = maximum(*player);
  land(payment, healer);
  EXPECT_EQ(actionsOf(healer, 130),
            (std::vector<std::vector<std::uint32_t>>{{healer, 130, characterIdentity, healer, 0, 0}}));
  EXPECT_EQ(actionsOf(healer, 129).size(), 0u) << "no team: no 129";

  // A mate without a stored row fails the batch: nobody is healed, no toll,
  // and the cast is aborted with its refund.
  auto mate = addPlayer(3, {101, 0, 101});
  mate->health = 10;
  auto team = std::make_shared<const playerTeam>(playerTeam{.id = 1, .leader = healer, .members = {healer, 3}});
  player->team = mate->team = team;
  player->activeNanos.clear();
  player->nanoRechargeUntil = {};
  player->health = player->savedVitals.Health = 20;
  ASSERT_FALSE(db->exec("UPDATE characters SET health=20 WHERE id=1"));
  ASSERT_FALSE(db->exec("DELETE FROM active_nanos"));
  const std::uint32_t nano = player->nano;
  std::vector<std::uint8_t> m(36);
  const std::uint32_t words[] = {
      characterActionMessage, characterIdentity, healer, 0, 19, characterIdentity, healer, 53019, payment};
  for (std::size_t i = 0; i < std::size(words); ++i) putU32(m, 4 * i, words[i]);
  ASSERT_FALSE(handleNanoCast(*zone, zone->clients.at(healer), m));
  for (int i = 0; i < 40 && zone->clients.at(healer)->nanoCast; ++i) nanoStep(250ms);
  EXPECT_EQ(player->health, 20u);
  EXPECT_EQ(mate->health, 10u);
  EXPECT_TRUE(player->activeNanos.empty());
  EXPECT_EQ(player->nano, nano) << "refunded";
  EXPECT_EQ(count("SELECT count(*) FROM active_nanos"), 0);
  EXPECT_EQ(storedHealth(healer), 20);
}

TEST_F(HealsTest, DamageTicksComeDueInTimeOrderAndOnlyADeathIsStored) {
  auto npc = addPrey(1000);
  const std::uint32_t rot2 = variant(creepingRot, 310105, {27, -8, -8, 92});
  const std::uint32_t rot = variant(creepingRot, 310104, {27, -3, -3, 91});
  // Two effects due together tick in list order; one due earlier ticks first
  // even when it stands later in the list.
  npc->activeNanos = {
      activeNano{.program = rot, .caster = healer, .expiresAt = now() + 10s, .ticksLeft = 5, .nextTick = now() + 2s},
      activeNano{.program = rot2, .caster = healer, .expiresAt = now() + 10s, .ticksLeft = 5, .nextTick = now() + 1s}};
  nanoStep(2s);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ticks;
  for (const auto& p : fresh(healer))
    if (p.type == damageMessage) ticks.emplace_back(p.word(0), p.word(1));
  EXPECT_EQ(ticks, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0u - 8, 92}, {0u - 3, 91}}));
  EXPECT_EQ(npc->health, 989u);
  EXPECT_EQ(npc->activeNanos[0].ticksLeft, 4u);
  EXPECT_EQ(npc->activeNanos[1].nextTick, now() + 1s) << "moved on from its own time, not from now";
  EXPECT_EQ(npc->threat.at(healer), 11);
  EXPECT_EQ(count("SELECT count(*) FROM npcs"), 0) << "a living NPC with its effects waits for the checkpoint";

  // An NPC out of every player's reach keeps its ticks; back in reach, the
  // ticks that fell behind all come at once (three of a 2 s effect after 7 s).
  zone->characters.at(healer)->position = {5000, 0, 5000};
  npc->npcActiveUntil = {};
  npc->activeNanos = {
      activeNano{.program = rot, .caster = healer, .expiresAt = now() + 10s, .ticksLeft = 5, .nextTick = now() + 2s}};
  nanoStep(7s);
  EXPECT_EQ(npc->activeNanos[0].ticksLeft, 5u);
  zone->characters.at(healer)->position = {100, 0, 101};
  nanoStep(1ns);
  EXPECT_EQ(npc->activeNanos[0].ticksLeft, 2u);
  EXPECT_EQ(npc->health, 989u - 9);

  // A killing tick ends the loop; the death action follows the damage, and
  // the death is stored.
  npc->health = 5;
  npc->activeNanos = {
      activeNano{.program = rot2, .caster = healer, .expiresAt = now() + 10s, .ticksLeft = 5, .nextTick = now() - 4s}};
  fresh(healer);
  nanoStep(1ns);
  EXPECT_EQ(npc->health, 0u);
  std::vector<std::uint32_t> order;
  for (const auto& p : fresh(healer)) {
    if (p.type == damageMessage) order.push_back(p.word(0));
    if (p.type == characterActionMessage && p.about == prey) order.push_back(p.word(0));
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), 0u - 5) << "one tick only, capped at the health left";
  EXPECT_EQ(order.back(), 153u);
  EXPECT_EQ(std::ranges::count(order, 0u - 5) + std::ranges::count(order, 0u - 8), 1);
  EXPECT_EQ(count("SELECT has_corpse FROM npcs WHERE id=1000001"), 1);
}

TEST_F(HealsTest, HealTicksRiseToTheMaximumAndTheTollKills) {
  const std::uint32_t full = maximum(*player);
  const std::uint32_t thirty = variant(slowMend, 310107, {27, 30, 30, 0});
  player->health = player->savedVitals.Health = full - 31;
  const std::int64_t storedBefore = storedHealth(healer);
  player->activeNanos = {activeNano{
      .program = thirty, .caster = healer, .expiresAt = now() + 10s, .ticksLeft = 5, .nextTick = now() + 2s}};
  nanoStep(2s);
  EXPECT_EQ(player->health, full - 1);
  nanoStep(2s);
  EXPECT_EQ(player->health, full);
  fresh(healer);
  nanoStep(2s);
  EXPECT_EQ(player->activeNanos[0].ticksLeft, 2u) << "a tick at full health is used up";
  for (const auto& p : fresh(healer)) EXPECT_NE(p.type, damageMessage);
  EXPECT_EQ(storedHealth(healer), storedBefore) << "a living player waits for its next position save";

  // A paused effect (no next tick) never comes due.
  player->activeNanos = {activeNano{.program = thirty, .caster = healer, .remaining = 10s, .ticksLeft = 5}};
  player->health = 1;
  nanoStep(2s);
  EXPECT_EQ(player->health, 1u);

  // The toll on 6 health deals 6 and kills; the death is stored and its
  // action follows the damage.
  player->health = 6;
  player->activeNanos = {
      activeNano{.program = toll, .caster = healer, .expiresAt = now() + 15s, .ticksLeft = 5, .nextTick = now()}};
  ASSERT_FALSE(saveActiveNanos(*zone, *player, now()));
  fresh(healer);
  nanoStep(1ns);
  EXPECT_EQ(player->health, 0u);
  std::vector<std::uint32_t> order;
  for (const auto& p : fresh(healer)) {
    if (p.type == damageMessage) {
      order.push_back(p.word(0));
      EXPECT_EQ(p.word(1), 92u);
    }
    if (p.type == characterActionMessage && p.word(0) == 153) order.push_back(153);
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0u - 6, 153}));
  EXPECT_EQ(storedHealth(healer), 0);
}

}  // namespace
}  // namespace qv
