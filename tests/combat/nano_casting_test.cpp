// Casting nano programs on one zone: the cost, range and delay formulas, the
// cast stored as a reservation before anything else, the refusals and the
// requests ignored, the abort with its refund (and its retry after a failed
// one), the completion in the nano step with damage, kills, drains, debuffs,
// control and self-cast buffs, and the breaking of running effects.
#include "combat/damage.hpp"
#include "combat/nano_casts.hpp"
#include "combat/nano_control.hpp"
#include "combat/nano_effects.hpp"
#include "item_rules/timed_equipment.hpp"
#include "items/inventory.hpp"
#include "movement/movement.hpp"
#include "npc/npc_types.hpp"
#include "stats/nano_records.hpp"
#include "world/character_stats.hpp"

#include "fight_fixture.hpp"
#include "protocol/identity_types.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t caster = 1;
// Shipped programs: a plain hit of 30-50, a hit with a debuff, a drain, a hit
// with threat, a periodic hit, a snare, a root, a buff on its caster.
constexpr std::uint32_t sparkLance = 310001, sappingBolt = 310002, leechPulse = 310003, tauntingJolt = 310004,
                        castRot = 310005, mireGrip = 310008, stoneHold = 310009, dullWits = 310010,
                        sturdyFrame = 310012;
constexpr std::uint32_t castDamageMessage = 0x4727213E;

// Each test drives one caster through the real handlers and a clock it moves by hand, then checks
// three places that must agree: the character in memory, its database row and the packets sent to
// its client. The handlers return an error only for failures such as a malformed message, so a
// refused or ignored cast still returns success and has to be recognised from nanoCast or the
// answers.
struct NanoCastingTest : fightTest {
  std::shared_ptr<character> player;
  std::shared_ptr<worldClient> client;
  // content.NanosByID keeps raw pointers to these records, so the container must not move its
  // elements when it grows. A deque keeps them in place on emplace_back, where a vector could
  // reallocate and leave the earlier pointers dangling.
  std::deque<Item> programs;
  std::uint32_t fullNano = 0;

  void SetUp() override {
    fightTest::SetUp();
    readRecordsFromContent();
    for (std::uint32_t id :
         {sparkLance, sappingBolt, leechPulse, tauntingJolt, castRot, mireGrip, stoneHold, dullWits, sturdyFrame}) {
      // dullWits is loaded here but left out of LearnedNanos below, because it is never cast
      // itself: sappingBolt attaches it to its target, and that needs only the record.
      ASSERT_TRUE(shippedContent().nano(id)) << id;
      content.NanosByID[id] = shippedContent().nano(id);
    }
    player = addPlayer(caster);
    player->inventory = box<playerInventory>::of();
    player->inventory->LearnedNanos = {sparkLance, sappingBolt, leechPulse, tauntingJolt,
                                       castRot,    mireGrip,    stoneHold,  sturdyFrame};
    fullNano = maximumNano(*zone->statTables, *player);
    ASSERT_GE(fullNano, 30u) << "room for one cast of 19";
    // The pool is written to the live character, to savedVitals and to the database row with one
    // value. The tests compare stored nano with fullNano arithmetic, so a start where these differ
    // would make the later checks meaningless.
    player->nano = fullNano;
    player->savedVitals.Health = player->health;
    player->savedVitals.Nano = fullNano;
    ASSERT_FALSE(
        db->exec("INSERT INTO characters (id, name, health, nano) VALUES (?, 'P1', 100, ?)", caster, fullNano));
    ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", caster));
    client = zone->clients.at(caster);
    // This selects the message layout that the caster's client speaks. With it false a cast
    // request is ignored without an answer, as the "native layout" row shows, and the byte offsets
    // used by answers() apply only while it is true.
    client->target = true;
  }
  // A program record of our own with these stats and no sections.
  std::uint32_t addProgram(std::uint32_t id, std::vector<std::pair<std::uint32_t, std::uint32_t>> stats,
                           std::vector<ItemFunction> functions = {}) {
    // The record is filed under its id and replaces whatever stood there, while the older item
    // stays alive in the deque. Functions, when given, all go into a single section. Ids must stay
    // clear of the shipped programs and of other records that the same test still needs.
    Item& p = programs.emplace_back();
    p.RecordType = nanoProgramRecordType;
    p.ID = id;
    p.HeaderWords = {nanoItemIdentity, 0, 0, 0};
    for (auto [stat, value] : stats) p.Stats.Pairs.push_back(ItemStat{stat, value});
    if (!functions.empty()) {
      ItemSection& section = p.Sections.emplace_back();
      section.Type = 2;
      section.Subtype = 0;
      section.Functions = functions;
    }
    content.NanosByID[id] = &p;
    return id;
  }
  // Builds the function that changes a stat while its program runs: argument 0 is the stat and
  // argument 1 the amount. The formula test uses it to put bonuses on a caster through a running
  // effect instead of setting the stats directly.
  static ItemFunction raises(std::int32_t stat, std::int32_t amount) {
    ItemFunction f;
    f.ID = 53045;
    f.Arguments.resize(2);
    f.Arguments[0].Integer = stat;
    f.Arguments[1].Integer = amount;
    return f;
  }
  std::vector<std::uint8_t> castMessage(std::uint32_t program, std::uint32_t target = prey, std::uint32_t action = 19) {
    // Nine 32-bit words make 36 bytes, with the caster at byte 8, the action at 16, the target's
    // type and id at 20 and 24, and the program's type and id at 28 and 32. The last four are
    // filled only for action 19 and are otherwise zero, which is the form an abort must have.
    // Tests that patch single words rely on these offsets.
    std::vector<std::uint8_t> m(36);
    const std::uint32_t words[] = {characterActionMessage,
                                   characterIdentity,
                                   caster,
                                   0,
                                   action,
                                   action == 19 ? characterIdentity : 0u,
                                   action == 19 ? target : 0u,
                                   action == 19 ? 53019u : 0u,
                                   action == 19 ? program : 0u};
    for (std::size_t i = 0; i < std::size(words); ++i) putU32(m, 4 * i, words[i]);
    return m;
  }
  error cast(std::uint32_t program, std::uint32_t target = prey) {
    return handleNanoCast(*zone, client, castMessage(program, target));
  }
  void nanoStep(nanoseconds dt) {
    // The clock moves first, so the step sees the time after dt. A cast whose readyAt equals that
    // time is still left alone, which is why several tests add a further 1ns.
    clk.advance(dt);
    advanceNanos(*zone, now());
  }
  // Casts and runs the nano step until the cast has left.
  void land(std::uint32_t program, std::uint32_t target = prey) {
    ASSERT_FALSE(cast(program, target));
    ASSERT_TRUE(client->nanoCast) << "the cast of " << program << " was refused";
    // Steps of 250ms, at most 40, allow ten seconds for the delay. The loop ends on the step that
    // finishes the cast, so now() is still the landing time afterwards and callers can compare
    // expiry and tick times with it exactly. A failed ASSERT in here leaves only this helper, not
    // the calling test.
    for (int i = 0; i < 40 && client->nanoCast; ++i) nanoStep(250ms);
    ASSERT_FALSE(client->nanoCast);
  }
  // The caster's messages since the last call (the later layout: the type
  // at 16, the character at 24, the body words from 29).
  struct message {
    std::uint32_t type, about;
    std::vector<std::uint8_t> bytes;
    // Body words start at the odd offset 29, so word(0) is read at byte 29 and word(4) at byte 45.
    // In a character action word(0) is the action and word(4) its last argument.
    std::uint32_t word(std::size_t i) const { return getU32(bytes, 29 + 4 * i); }
  };
  std::vector<message> answers() {
    std::vector<message> out;
    // Reading consumes the packets, so a bare answers() call in a test serves to drop everything
    // sent so far and let the next call show only what follows.
    for (auto& p : freshPackets(caster)) out.push_back(message{getU32(p, 16), getU32(p, 24), p});
    return out;
  }
  // The character actions about the caster.
  static std::vector<std::uint32_t> actions(const std::vector<message>& got) {
    std::vector<std::uint32_t> out;
    for (const auto& m : got)
      if (m.type == characterActionMessage && m.about == caster) out.push_back(m.word(0));
    return out;
  }
  // The pair is the available nano and the reserved part. While a cast is pending the two add up
  // to the pool before it: with 30 and a cost of 19 the row holds 11 and 19. Landing clears the
  // second, and an abort moves it back into the first.
  std::pair<std::int64_t, std::int64_t> storedNano() {
    return {count("SELECT nano FROM characters WHERE id=1"), count("SELECT nano_reserved FROM characters WHERE id=1")};
  }
};

TEST_F(NanoCastingTest, CostRangeAndDelayFollowTheSinglePrecisionFactor) {
  const std::uint32_t bonus = addProgram(500, {{0, 0x10000}}, {raises(318, 10), raises(381, 10)});
  const std::uint32_t hugeBonus = addProgram(501, {{0, 0x10000}}, {raises(381, 1000)});
  struct row {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stats;
    std::uint32_t effect;  // 0: none
    std::int32_t cost, range;
  };
  // Costs and boosted ranges are truncated after a multiplication by a single-precision factor
  // that falls just short of the exact decimal. So 100 becomes 99.99... and then 99, a base of 1
  // becomes 0, and a range of 20 with a bonus of 10 becomes 21.99... and then 21. For 38 the exact
  // product is 41.8, which gives 41. Rounding to nearest, or exact decimals, would break these
  // rows.
  const std::vector<row> rows{
      {"100 points cost 99", {{407, 100}}, 0, 99, 20},
      {"150 cost 149", {{407, 150}}, 0, 149, 20},
      {"37 cost 36", {{407, 37}}, 0, 36, 20},
      {"38 with a bonus of 10 cost 41; range 20 with 10 gives 21", {{407, 38}}, bonus, 41, 21},
      {"no stat 407 costs 1 x 100 x f", {}, 0, 0, 20},
      {"the range never exceeds 40", {{287, 39}}, hugeBonus, 0, 40},
  };
  std::uint32_t id = 600;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row works on its own copy, so the effect given to one row cannot raise the cost or
    // range in the next.
    character c = *player;
    if (r.effect) c.activeNanos = {activeNano{.program = r.effect, .caster = caster, .expiresAt = now() + 1h}};
    addProgram(++id, r.stats);
    EXPECT_EQ(nanoCost(*zone, c, id), r.cost);
    EXPECT_EQ(nanoRange(*zone, c, id), r.range);
  }

  // The delay: item delay minus half the nano initiative, in hundredths,
  // minus whole hundreds of AggDef.
  const statContent& t = *zone->statTables;
  const std::int32_t init =
      effectiveSkill(t, *player, 149, baseStats(t, *player).Speed.NanoInitiative, {0, 40, 0, 0, 60, 0});
  // The expected delay below takes half of the initiative without any limit, so the comparison is
  // made only for a caster whose initiative is at most 1200.
  ASSERT_LE(init, 1200);
  addProgram(700, {{294, 300}});
  // The constant is 0.01f widened to double, and the result passes through float before it becomes
  // nanoseconds; the order of these conversions matters because the test compares exactly. With an
  // initiative of 100, 300 hundredths less 50 give about 2.5 seconds, then about 1.5 at an AggDef
  // of 100 and 3.5 at -100.
  const auto expected = [&](std::int32_t aggDefHundreds) {
    const auto s =
        static_cast<float>(300 * 0.009999999776482582 -
                           static_cast<double>(static_cast<float>(0.5 * init)) * 0.009999999776482582 - aggDefHundreds);
    return nanoseconds(static_cast<std::int64_t>(static_cast<double>(s) * 1e9));
  };
  EXPECT_EQ(nanoCastDelay(*zone, *player, 700), expected(0));
  player->aggDef = 99;
  EXPECT_EQ(nanoCastDelay(*zone, *player, 700), expected(0)) << "AggDef counts in whole hundreds";
  player->aggDef = 100;
  EXPECT_EQ(nanoCastDelay(*zone, *player, 700), expected(1));
  player->aggDef = -100;
  EXPECT_EQ(nanoCastDelay(*zone, *player, 700), expected(-1));
}

TEST_F(NanoCastingTest, ACastIsReservedAndStoredThenKillsInTheFirstNanoStepAfterItsDelay) {
  // The second player's client has the caster among its visible players, so it receives what is
  // announced around the caster. It is there to show that a kill reaches bystanders and not just
  // the killer.
  auto watcher = addPlayer(2, {99, 0, 100});
  zone->clients.at(2)->players.insert(caster);
  // Twelve health is below the program's smallest hit of 30, so the kill does not hang on the
  // damage roll.
  auto npc = addPrey(12);
  const std::int32_t cost = nanoCost(*zone, *player, sparkLance);
  const nanoseconds delay = nanoCastDelay(*zone, *player, sparkLance);
  ASSERT_GT(delay, 250ms);

  // The accepted cast answers with the cast action first and the reduced nano second. By then the
  // database row must already hold the reservation, so that a cast cut short by a stop of the
  // server leaves a record of what was set aside.
  ASSERT_FALSE(cast(sparkLance));
  auto got = answers();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, characterActionMessage);
  EXPECT_EQ(
      (std::vector<std::uint32_t>{got[0].word(0), got[0].word(1), got[0].word(2), got[0].word(3), got[0].word(4)}),
      (std::vector<std::uint32_t>{18, characterIdentity, prey, 0, sparkLance}));
  EXPECT_EQ(got[1].type, characterStatMessage);
  EXPECT_EQ(got[1].word(0), 214u);
  EXPECT_EQ(got[1].word(1), fullNano - cost);
  EXPECT_EQ(storedNano(), (std::pair<std::int64_t, std::int64_t>{fullNano - cost, cost}));
  EXPECT_EQ(player->nanoReserved, static_cast<std::uint32_t>(cost));
  ASSERT_TRUE(client->nanoCast);
  EXPECT_EQ(client->nanoCast->readyAt, now() + delay);
  const wallTime castAt = now();

  // Further casts wait; the nano step leaves the cast alone until after its time.
  ASSERT_FALSE(cast(sparkLance));
  EXPECT_TRUE(answers().empty());
  clk.advance(delay);
  advanceNanos(*zone, now());
  EXPECT_TRUE(client->nanoCast) << "ready only after readyAt";
  nanoStep(1ns);
  EXPECT_FALSE(client->nanoCast);

  EXPECT_EQ(npc->health, 0u);
  // Landing spends the reservation: the reserved column returns to 0 while the available nano
  // stays reduced. A refund would clear the column too, so both values are checked.
  EXPECT_EQ(storedNano(), (std::pair<std::int64_t, std::int64_t>{fullNano - cost, 0}));
  EXPECT_EQ(count("SELECT has_corpse FROM npcs WHERE id=1000001"), 1);
  EXPECT_EQ(player->nanoReserved, 0u);
  // The recharge counts from the step that landed the cast, not from readyAt, hence the extra 1ns.
  // 200 hundredths times 0.01f widened to double are 1.99999995529... seconds, cut to
  // 1'999'999'955ns; passing through float here, as the delay does, would round it to two full
  // seconds.
  EXPECT_EQ(player->nanoRechargeUntil, castAt + delay + 1ns + 1'999'999'955ns) << "200 hundredths";
  got = answers();
  // Only the actions and the damage are kept, because their relative order is what the client
  // depends on: the cast finishes, the damage follows, and the messages that belong to the death
  // come after it.
  std::vector<std::uint32_t> order;
  for (const auto& m : got) {
    if (m.type == characterActionMessage) order.push_back(m.word(0));
    if (m.type == castDamageMessage) {
      order.push_back(m.type);
      EXPECT_EQ(m.about, prey);
      EXPECT_EQ(m.word(0), static_cast<std::uint32_t>(-12)) << "the remaining health, negated";
      EXPECT_EQ(m.word(1), 90u);
    }
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{107, castDamageMessage, 99, 153}));
  bool watcherSawKill = false;
  // The watcher's packets use another layout than the caster's, so they are read with typeOf and
  // the action at byte 36, not through answers().
  for (const auto& p : received(2)) watcherSawKill |= typeOf(p) == characterActionMessage && getU32(p, 36) == 153;
  EXPECT_TRUE(watcherSawKill);

  // The recharge holds the next cast back.
  ASSERT_FALSE(cast(sparkLance));
  EXPECT_FALSE(client->nanoCast);
  (void)watcher;
}

TEST_F(NanoCastingTest, RuleFailuresAnswer108ToTheCasterAloneAndStaleRequestsNothing) {
  auto npc = addPrey(100);
  addPlayer(2, {99, 0, 100});
  zone->clients.at(2)->players.insert(caster);
  const auto cost = static_cast<std::uint32_t>(nanoCost(*zone, *player, sparkLance));
  struct row {
    const char* name;
    std::function<void()> setup;
    std::vector<std::uint8_t> message;
    std::optional<std::uint32_t> answer;  // the action answered; none: ignored
  };
  // Changes one word of an otherwise valid cast, so a row can fail for that word alone. Offset 28
  // is the program's type, 20 the target's type and 8 the caster's id.
  const auto other = [&](std::size_t at, std::uint32_t value) {
    auto m = castMessage(sparkLance);
    putU32(m, at, value);
    return m;
  };
  // Three outcomes are told apart: 108 for a cast that breaks a rule, 18 for an accepted one, and
  // no answer for a request that does not fit the client's present state. Both limits are
  // inclusive, as nano equal to the cost and a target at 121 pass while one nano less and 121.5
  // fail. A recharge ending at exactly now() still blocks.
  const std::vector<row> rows{
      {"not learned", [] {}, castMessage(castRot + 1000), 108},
      {"not a program", [] {}, other(28, 53018), 108},
      {"not a character", [] {}, other(20, 51050), 108},
      {"sitting", [&] { player->sitting = true; }, castMessage(sparkLance), 108},
      {"walking", [&] { movementOf(*player).forward = 1; }, castMessage(sparkLance), 108},
      {"an equipment move pending", [&] { client->equipment = box<equipmentMove>::of(); }, castMessage(sparkLance),
       108},
      {"out of range",
       [&] {
         npc->position = {100, 0, 121.5f};
       },
       castMessage(sparkLance), 108},
      {"unseen", [&] { client->npcs.erase(prey); }, castMessage(sparkLance), 108},
      {"a dead target", [&] { npc->health = 0; }, castMessage(sparkLance), 108},
      {"no such target", [] {}, castMessage(sparkLance, 1'000'077), 108},
      {"a periodic hit on a player", [] {}, castMessage(castRot, caster), 108},
      {"one nano short", [&] { player->nano = cost - 1; }, castMessage(sparkLance), 108},
      {"exactly the cost", [&] { player->nano = cost; }, castMessage(sparkLance), 18},
      {"exactly at the range",
       [&] {
         npc->position = {100, 0, 121};
       },
       castMessage(sparkLance), 18},
      {"the native layout", [&] { client->target = false; }, castMessage(sparkLance), std::nullopt},
      {"a foreign identity", [] {}, other(8, 2), std::nullopt},
      {"reloading", [&] { client->reloadUntil = now() + 1s; }, castMessage(sparkLance), std::nullopt},
      {"recharging", [&] { player->nanoRechargeUntil = now(); }, castMessage(sparkLance), std::nullopt},
      {"a cast pending", [&] { client->nanoCast = box<pendingNanoCast>::of(); }, castMessage(sparkLance), std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    r.setup();
    // The nano before the request is needed because some rows lower it only in memory. In the
    // "exactly the cost" row the stored result must be 0 and cost, so the write follows the live
    // value and not the full pool still in the row.
    const character before = *player;
    const std::size_t watcherHad = received(2).size();
    ASSERT_FALSE(handleNanoCast(*zone, client, r.message));
    const auto got = answers();
    if (!r.answer) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got[0].word(0), *r.answer);
    }
    if (r.answer != 18u) {
      EXPECT_EQ(received(2).size(), watcherHad) << "a refusal is the caster's alone";
    }
    if (r.answer != 18u) {
      EXPECT_EQ(player->nano, before.nano);
      EXPECT_EQ(storedNano(), (std::pair<std::int64_t, std::int64_t>{fullNano, 0}));
    } else {
      EXPECT_EQ(player->nano, before.nano - cost);
      EXPECT_EQ(storedNano(), (std::pair<std::int64_t, std::int64_t>{before.nano - cost, cost}));
      // The reset below touches only memory, so an accepted cast has to be undone in the database
      // here. Otherwise the next refusal row would find the reservation and fail its check for an
      // untouched row.
      ASSERT_FALSE(db->exec("UPDATE characters SET nano=?, nano_reserved=0 WHERE id=1", fullNano));
    }
    // Back to a still, rested caster with a full pool beside a living prey.
    movementOf(*player) = playerMovement{};
    player->sitting = false;
    player->nano = fullNano;
    player->nanoReserved = 0;
    player->savedVitals.Nano = fullNano;
    player->nanoRechargeUntil = {};
    client->target = true;
    client->equipment.reset();
    client->nanoCast.reset();
    client->reloadUntil = {};
    client->npcs.insert(prey);
    npc->health = 100;
    npc->position = {100, 0, 100};
  }
  // A message of the wrong length is a protocol error returned to the caller, unlike the refusals
  // above, which return success and answer the client.
  auto shorter = castMessage(sparkLance);
  shorter.resize(32);
  EXPECT_EQ(handleNanoCast(*zone, client, shorter).message(), "invalid nano action length");
}

TEST_F(NanoCastingTest, AnAbortRefundsAndGivesBackTheWeaponPauseAndAFailedRefundRetriesASecondLater) {
  addPrey(100);
  const auto cost = static_cast<std::uint32_t>(nanoCost(*zone, *player, sparkLance));
  const nanoseconds pause = nanoCastDelay(*zone, *player, sparkLance);
  // With five seconds of recharge left and a cast delay of, say, three, the recharge moves to
  // eight seconds and the next attack moves with it. The abort comes at the same instant, so no
  // part of the pause has been used and all of it must come off again.
  player->rechargeUntil = now() + 5s;
  player->fighting = prey;
  const wallTime recharge = player->rechargeUntil;
  const auto attackDelay = attackDelays(*zone, *player).first;

  ASSERT_FALSE(cast(sparkLance));
  EXPECT_EQ(player->rechargeUntil, recharge + pause) << "a recharge in progress waits for the cast";
  EXPECT_EQ(player->nextAttack, recharge + pause + attackDelay);
  answers();
  // A valid abort has action 108 and zeros in its last four words. Setting the word at byte 24
  // shows that anything else there makes the request ignored, with the cast left pending.
  auto abort = castMessage(0, 0, 108);
  putU32(abort, 24, 1);
  ASSERT_FALSE(handleNanoCast(*zone, client, abort));
  EXPECT_TRUE(client->nanoCast) << "an abort with a word set is ignored";
  ASSERT_FALSE(handleNanoCast(*zone, client, castMessage(0, 0, 108)));
  EXPECT_FALSE(client->nanoCast);
  EXPECT_EQ(player->rechargeUntil, recharge) << "an abort at once gives the whole pause back";
  EXPECT_EQ(player->nextAttack, recharge + attackDelay);
  EXPECT_EQ(storedNano(), (std::pair<std::int64_t, std::int64_t>{fullNano, 0}));
  EXPECT_EQ(player->nano, fullNano);
  auto got = answers();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].word(0), 108u);
  EXPECT_EQ(got[1].word(1), fullNano);

  // A starting attack waits for the weapon pause of a pending cast.
  player->fighting = 0;
  // With no recharge running, the cast has no weapon time to push back, so the pause must be added
  // when the attack starts. Without that, beginning a fight during a cast would let the weapon
  // swing too early.
  player->rechargeUntil = {};
  ASSERT_FALSE(cast(sparkLance));
  ASSERT_TRUE(client->nanoCast);
  combatOutbox outbox;
  startAttack(*zone, *player, *zone->characters.at(prey), now(), outbox);
  EXPECT_EQ(player->nextAttack, now() + pause + attackDelays(*zone, *player).first);

  // The refund fails: the cast stays, cancelled, and is aborted again only
  // after a second.
  ASSERT_FALSE(db->exec("DELETE FROM players WHERE id=1"));
  ASSERT_FALSE(db->exec("DELETE FROM characters WHERE id=1"));
  answers();
  const wallTime failedAt = now();
  abortNano(*zone, *client, now(), outbox);
  ASSERT_TRUE(client->nanoCast);
  EXPECT_TRUE(client->nanoCast->cancelled);
  // readyAt now serves as the time of the next attempt, and cancelled tells the nano step to abort
  // the cast then instead of landing it. The nano in memory stays reduced until the database has
  // taken the refund, so the two never disagree.
  EXPECT_EQ(client->nanoCast->readyAt, failedAt + 1s);
  EXPECT_EQ(player->nano, fullNano - cost);
  // The row comes back as it stood during the cast, with the cost still reserved, so the retry has
  // something real to refund.
  ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, health, nano, nano_reserved) VALUES (1, 'P1', 100, ?, ?)",
                        fullNano - cost, cost));
  ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (1)"));
  // Four steps of 250ms end exactly on readyAt, where the retry must still wait; the extra 1ns
  // sets it off.
  for (int i = 0; i < 4; ++i) nanoStep(250ms);
  EXPECT_TRUE(client->nanoCast) << "not before the second is over";
  nanoStep(1ns);
  EXPECT_FALSE(client->nanoCast);
  EXPECT_EQ(storedNano(), (std::pair<std::int64_t, std::int64_t>{fullNano, 0}));
  EXPECT_EQ(actions(answers()), std::vector<std::uint32_t>{108});
}

// The target is valid when the cast begins and changes only while it is pending. Completion
// therefore has to check the target again, and a failure there must return the nano in the same
// way as an abort by the player.
TEST_F(NanoCastingTest, AReadyCastWhoseTargetIsGoneIsAbortedWithItsRefund) {
  struct row {
    const char* name;
    std::function<void(character&)> change;
  };
  const std::vector<row> rows{
      {"died", [](character& t) { t.health = 0; }},
      {"walked out of range",
       [](character& t) {
         t.position = {100, 0, 140};
       }},
      {"left the zone", [&](character&) { zone->characters.erase(prey); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto npc = addPrey(100);
    ASSERT_FALSE(cast(sparkLance));
    ASSERT_TRUE(client->nanoCast);
    answers();
    r.change(*npc);
    // One five-second step carries the clock past the delay, so the nano step meets a cast that is
    // ready and whose target has already changed.
    nanoStep(5s);
    EXPECT_FALSE(client->nanoCast);
    EXPECT_EQ(actions(answers()), std::vector<std::uint32_t>{108});
    EXPECT_EQ(storedNano(), (std::pair<std::int64_t, std::int64_t>{fullNano, 0}));
    EXPECT_EQ(player->nano, fullNano);
    // Cleared so that a recharge cannot make the next row's cast be ignored.
    player->nanoRechargeUntil = {};
  }
}

TEST_F(NanoCastingTest, LandedProgramsHurtDrainDebuffTickControlAndBuffAsTheirShapesSay) {
  auto npc = addPrey(1000);
  // Low health leaves the drain something to heal. It is set in savedVitals as well, so the live
  // and the saved value start equal.
  player->health = 10;
  player->savedVitals.Health = 10;
  // An effect that a landing control program always breaks, and one it never does.
  const std::uint32_t fragile = addProgram(800, {{0, 32}, {386, 100}, {75, 800}});
  const std::uint32_t sturdy = addProgram(801, {{0, 0}, {386, 100}, {75, 801}});
  npc->activeNanos = {activeNano{.program = fragile, .caster = 9, .expiresAt = now() + 1h},
                      activeNano{.program = sturdy, .caster = 9, .expiresAt = now() + 1h}};

  struct row {
    const char* name;
    std::uint32_t program;
    std::uint32_t target;
    std::function<void(const std::vector<message>&)> check;
  };
  std::uint32_t healthBefore = 0;
  std::int64_t threatBefore = 0;
  // The pointer leads into the character's effect list and holds only until that list changes, so
  // the checks look the effect up again after each landing.
  const auto effectOn = [&](const character& c, std::uint32_t program) -> const activeNano* {
    for (const activeNano& n : c.activeNanos)
      if (n.program == program) return &n;
    return nullptr;
  };
  // The rows run in order on one NPC and one caster, and effects and threat carry over from row to
  // row. The fragile effect lasts until the root because the earlier hits are nano damage, which
  // breaks through flag 128 and not through flag 32.
  const std::vector<row> rows{
      {"a hit with a debuff attaches the debuff", sappingBolt, prey,
       [&](const std::vector<message>& got) {
         ASSERT_TRUE(effectOn(*npc, dullWits));
         EXPECT_TRUE(traceHoldersOf(*zone, {caster}).contains(npc->id)) << "the debuffed is noted under its caster";
         EXPECT_FALSE(effectOn(*npc, sappingBolt));
         EXPECT_EQ(effectOn(*npc, dullWits)->expiresAt, now() + 10s) << "the default 1000 hundredths";
         bool started = false;
         for (const auto& m : got)
           started |= m.type == characterActionMessage && m.word(0) == 177 && m.word(2) == dullWits &&
                      m.word(3) == caster && m.word(4) == 1000;
         EXPECT_TRUE(started);
       }},
      {"a drain heals its caster up to its maximum", leechPulse, prey,
       [&](const std::vector<message>& got) {
         EXPECT_EQ(player->health, 20u);
         EXPECT_EQ(count("SELECT health FROM characters WHERE id=1"), 20);
         bool reported = false;
         for (const auto& m : got) reported |= m.type == characterActionMessage && m.word(0) == 130 && m.word(4) == 10;
         EXPECT_TRUE(reported);
       }},
      {"a hit with threat adds it to the damage's", tauntingJolt, prey,
       [&](const std::vector<message>&) {
         // The expected threat is the old value plus the health lost in this landing plus 50. From
         // 100 threat, a hit of 20 would give 170.
         EXPECT_EQ(npc->threat.at(caster), threatBefore + (healthBefore - npc->health) + 50);
       }},
      {"a periodic hit is attached to tick", castRot, prey,
       [&](const std::vector<message>&) {
         const activeNano* rot = effectOn(*npc, castRot);
         ASSERT_TRUE(rot);
         EXPECT_EQ(rot->ticksLeft, 5u);
         EXPECT_EQ(rot->nextTick, now() + 2s);
       }},
      {"a root stops a walking NPC and breaks what control breaks", stoneHold, prey,
       [&](const std::vector<message>&) {
         EXPECT_FALSE(npc->motion->moving);
         EXPECT_TRUE(effectOn(*npc, stoneHold));
         EXPECT_FALSE(effectOn(*npc, fragile));
         EXPECT_TRUE(effectOn(*npc, sturdy));
       }},
      {"a buff on its caster lands there whatever the message names", sturdyFrame, prey,
       [&](const std::vector<message>&) {
         EXPECT_TRUE(effectOn(*player, sturdyFrame));
         EXPECT_FALSE(effectOn(*npc, sturdyFrame));
         EXPECT_EQ(player->nanoReserved, 0u) << "the self-cast keeps the consumed reservation";
         EXPECT_EQ(count("SELECT count(*) FROM active_nanos WHERE character_id=1 AND program_id=310012"), 1);
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Set before each landing so that the root row has a walking NPC to stop, whatever the rows
    // before it did to its motion.
    npc->motion->moving = true;
    healthBefore = npc->health;
    threatBefore = npc->threat.contains(caster) ? npc->threat.at(caster) : 0;
    land(r.program, r.target);
    const auto got = answers();
    ASSERT_GE(actions(got).size(), 2u);
    EXPECT_EQ(actions(got)[0], 18u);
    EXPECT_EQ(actions(got)[1], 107u);
    // These three programs attach an effect when they land and do no damage at that moment; the
    // periodic hit starts hurting with its first tick, two seconds later. All the others must
    // lower the target's health at once.
    if (r.program != sturdyFrame && r.program != stoneHold && r.program != castRot) {
      EXPECT_LT(npc->health, healthBefore);
    }
    r.check(got);
    EXPECT_EQ(storedNano().second, 0);
    player->nanoRechargeUntil = {};
    player->nano = fullNano;
  }
}

TEST_F(NanoCastingTest, BreakingFollowsEachCausesFlagAndChance) {
  std::vector<std::uint32_t> draws;
  std::uint32_t roll = 0;
  // Replaces the zone's random source with a fixed answer and records each bound asked for. That
  // lets the rows check the outcome and also whether a roll was made at all.
  zone->combatRoll = [&](std::uint32_t bound) {
    draws.push_back(bound);
    return roll;
  };
  struct row {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stats;
    std::uint32_t cause;
    std::uint32_t roll;
    bool broken;
    std::size_t draws;
  };
  // Each cause reads its own flag in stat 0 and its own chance: 128 with 385 for nano damage, 8
  // with 422 for weapons, 32 with 386 for control. An effect breaks when the roll is below the
  // chance, so 49 against 50 breaks and 50 does not. Chances of 0 and 100 are settled without a
  // roll, and so is a missing flag.
  const std::vector<row> rows{
      {"chance 100 breaks without a roll", {{0, 128}, {385, 100}}, breakByNanoDamage, 0, true, 0},
      {"chance 0 never breaks and draws nothing", {{0, 128}, {385, 0}}, breakByNanoDamage, 0, false, 0},
      {"a chance without the cause's flag", {{0, 32 | 8}, {385, 7}}, breakByNanoDamage, 0, false, 0},
      {"a roll below the chance breaks", {{0, 8}, {422, 50}}, breakByWeapon, 49, true, 1},
      {"a roll at the chance does not", {{0, 8}, {422, 50}}, breakByWeapon, 50, false, 1},
      {"control breaks by its own flag", {{0, 32}, {386, 60}}, breakByControl, 10, true, 1},
  };
  std::uint32_t id = 900;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    addProgram(++id, r.stats);
    character c;
    c.health = 10;
    // Program 999 has no record from this test and stands behind the one under test. Finding it
    // still at the back shows that breaking removed the right entry and passed over the other.
    c.activeNanos = {activeNano{.program = id}, activeNano{.program = 999}};
    const auto held = c.activeNanos;
    draws.clear();
    roll = r.roll;
    breakNanos(*zone, c, r.cause);
    EXPECT_EQ(c.activeNanos.size(), r.broken ? 1u : 2u);
    EXPECT_EQ(c.activeNanos.back().program, 999u);
    EXPECT_EQ(draws.size(), r.draws);
    c.health = 0;
    c.activeNanos = held;
    breakNanos(*zone, c, r.cause);
    EXPECT_EQ(c.activeNanos.size(), 2u) << "a dead character loses nothing";
  }

  // A weapon hit of 0 breaks nothing; a hit of 1 may.
  auto npc = addPrey(50);
  // 904 is the fourth row's program, with the weapon flag and a chance of 50, so this part depends
  // on the order of the rows. A roll of 0 would break it, which leaves the damage amount as the
  // only difference between the two calls.
  npc->activeNanos = {activeNano{.program = 904, .expiresAt = now() + 1h}};
  roll = 0;
  EXPECT_EQ(prepareWeaponDamage(*zone, *player, *npc, 0, now()).activeNanos.size(), 1u);
  EXPECT_EQ(prepareWeaponDamage(*zone, *player, *npc, 1, now()).activeNanos.size(), 0u);
}

// The step in parts must give what the whole step gives: before the caster's
// completion or swing touches its target, the target's due ticks and
// expiries have run, whichever part the target acts in. The caster (id 1)
// acts in part 1; the beast in part 11 (after it), part 0 (before it) or part
// 1 (with it). What comes due does so exactly at the caster's part.
struct acrossParts {
  const char* name;
  std::uint32_t beast;  // its id, and so its part
  bool swing;           // a due damage tick before a swing, else an expired effect at a completion
};

struct NanoStagesAcrossPartsTest : NanoCastingTest, ::testing::WithParamInterface<acrossParts> {
  // Adds an NPC under a chosen id, since the id decides the part in which it acts. It must be
  // entered in the cell of its position, in the location map and among the NPCs the client sees;
  // without the last a cast at it would be refused as unseen.
  std::shared_ptr<character> addBeast(std::uint32_t id, std::uint32_t health) {
    auto npc = addNPC(id, 950, {100, 0, 100});
    npc->appearance = 6 << 4;
    npc->monsterData = preyMonster;
    npc->health = health;
    const npcCell cell = npcCellOf(950, npc->position);
    zone->npcCells[cell][id] = npc;
    zone->npcLocations[id] = cell;
    client->npcs.insert(id);
    return npc;
  }
};

TEST_P(NanoStagesAcrossPartsTest, ACompletionOrASwingMeetsItsTargetAsTheWholeStepLeavesIt) {
  const acrossParts& r = GetParam();
  ASSERT_EQ(actionSlice::partOf(caster), 1u);
  // One health lets a single tick kill the beast in the swing case. With 1000 it outlives the
  // completion case, so the attached effect can be checked.
  auto npc = addBeast(r.beast, r.swing ? 1 : 1000);
  if (r.swing) {
    ASSERT_FALSE(attack(caster, r.beast));
    ASSERT_EQ(player->fighting, r.beast);
  } else {
    ASSERT_FALSE(cast(castRot, r.beast));
    ASSERT_TRUE(client->nanoCast);
  }
  answers();
  // The period begins now; part k runs k + 1 fifteenths into it.
  const wallTime begins = now();
  // Part 0 runs about 16.7ms into the period, part 1 about 33.3ms and part 14 at the full 250ms. A
  // beast in part 11 acts at 200ms, well after the caster, while one in part 0 has acted before
  // anything falls due. In both cases the caster's part must bring the target up to date itself.
  const auto partAt = [&](std::uint32_t k) { return begins + nanoseconds(250ms) * (k + 1) / actionSlice::parts; };
  const wallTime due = partAt(1);
  if (r.swing) {
    // The last tick of a periodic hit, enough to kill the beast.
    npc->activeNanos = {
        activeNano{.program = castRot, .caster = caster, .expiresAt = due + 10s, .ticksLeft = 1, .nextTick = due}};
    // The swing is due from the start of the period, so it happens in the caster's first part, at
    // the same moment as the tick.
    player->nextAttack = begins;
  } else {
    // An effect of the periodic hit's group and a higher level refuses the
    // cast while it runs.
    const std::uint32_t blocker =
        addProgram(900, {{75, stackingGroup(content, castRot)}, {54, programStat(content, castRot, 54) + 1}});
    npc->activeNanos = {activeNano{.program = blocker, .caster = 9, .expiresAt = due}};
    // Shows that the blocker really refuses the cast while it runs. Without this check the test
    // could pass with a blocker that never mattered. It is attached only after the cast was
    // accepted, so only the completion has to deal with it.
    ASSERT_FALSE(nanoTarget(*zone, *player, npc.get(), *client, castRot, now()));
    client->nanoCast->readyAt = begins;
  }

  for (std::uint32_t k = 0; k < actionSlice::parts; ++k) {
    // Nanos run before combat at the same time and for the same part, so a completion or tick
    // comes ahead of a swing. The mask has one bit set, which limits the step to the characters of
    // part k.
    clk.advance(partAt(k) - now());
    const actionSlice part{1u << k};
    advanceNanos(*zone, now(), part);
    advanceCombat(*zone, now(), part);
  }

  const auto got = answers();
  if (r.swing) {
    // The tick took the kill, once; the swing found the beast dead.
    const auto of = [&](std::uint32_t type) {
      return std::ranges::count_if(got, [&](const message& m) { return m.type == type; });
    };
    // Exactly one damage message shows that the tick was not run again when the beast's own part
    // came round. No hit or miss may follow, since the swing finds a dead target and ends the
    // fight instead.
    EXPECT_EQ(npc->health, 0u);
    EXPECT_EQ(of(castDamageMessage), 1);
    EXPECT_EQ(of(weaponHitMessage) + of(weaponMissMessage), 0);
    EXPECT_EQ(player->fighting, 0u);
  } else {
    // The effect had run out: the cast landed, once, and nothing refunded it.
    EXPECT_FALSE(client->nanoCast);
    EXPECT_EQ(std::ranges::count(actions(got), 107u), 1);
    // A refund would clear the reservation as well, so the stored 0 alone cannot prove a landing.
    // The missing 108 and the single 107 decide it.
    EXPECT_EQ(std::ranges::count(actions(got), 108u), 0);
    ASSERT_EQ(npc->activeNanos.size(), 1u);
    EXPECT_EQ(npc->activeNanos[0].program, castRot);
    EXPECT_EQ(storedNano().second, 0) << "the reservation was spent, not refunded";
  }
}

// The parts match the ids' remainders by 15: 1'000'001 leaves 11, 1'000'005 leaves 0 and 1'000'006
// leaves 1, the same as the caster. Other ids would quietly test another order, so keep the
// remainders when changing them.
INSTANTIATE_TEST_SUITE_P(Rows, NanoStagesAcrossPartsTest,
                         ::testing::Values(acrossParts{"CasterBeforeExpiredEffect", 1'000'001, false},
                                           acrossParts{"CasterAfterExpiredEffect", 1'000'005, false},
                                           acrossParts{"CasterWithExpiredEffect", 1'000'006, false},
                                           acrossParts{"CasterBeforeDueTick", 1'000'001, true},
                                           acrossParts{"CasterAfterDueTick", 1'000'005, true},
                                           acrossParts{"CasterWithDueTick", 1'000'006, true}),
                         [](const ::testing::TestParamInfo<acrossParts>& info) {
                           // The name becomes part of the test's name, so it must be unique among
                           // the rows and hold only letters and digits.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qv
