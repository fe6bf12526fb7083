// The fight on one zone: which attack requests start a fight, the combat
// step's swings, threat shared by two attackers, the kill stored before the
// zone takes it, and a failed write that changes nothing.
#include "combat/damage.hpp"
#include "combat/damage_outcome.hpp"
#include "combat/fights.hpp"
#include "combat/threat.hpp"
#include "item_rules/player_trade.hpp"
#include "protocol/message_types.hpp"
#include "stats/stat_ids.hpp"
#include "world/npc_state.hpp"

#include "fight_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Runs fights on the one-zone fixture, whose fixed rolls make an unarmed player's hit deal 3, so
// threat, health and stored rows can be checked as exact numbers. Players open a fight with a
// request; the beast has no client, so its attacks are opened with startAttack and the outbox is
// sent by the test. Moving the clock and running the combat step then produces the swings, and
// results are read from the characters in memory, the database and the packets of each client. The
// last tests call the saving, regeneration and delay functions directly.
struct FightTest : fightTest {};

TEST_F(FightTest, AnAttackStartsOnlyOnASeenLivingPreyInReachFromALivingAttacker) {
  struct refusal {
    const char* name;
    std::function<void(character& player, character& npc, worldClient& client)> arrange;
    bool answered;  // a refusal to a living attacker tells its client to leave attack mode
  };
  const std::vector<refusal> cases = {
      {"out of reach",
       [](character&, character& npc, worldClient&) {
         npc.position = {100, 0, 150};
       },
       true},
      {"a dead target", [](character&, character& npc, worldClient&) { npc.health = 0; }, true},
      {"not seen", [](character&, character&, worldClient& client) { client.npcs.clear(); }, true},
      {"a pet", [](character&, character& npc, worldClient&) { npc.pet = box<ownedPet>::of(); }, true},
      {"a dead attacker", [](character& player, character&, worldClient&) { player.health = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh player, beast and client, since arrange spoils one of them.
    zone->characters.clear();
    zone->clients.clear();
    auto player = addPlayer(1);
    auto npc = addPrey(50);
    c.arrange(*player, *npc, *zone->clients.at(1));
    // A refused attack is no error to the caller; the refusal shows only in the unset fight and
    // the stop message.
    ASSERT_FALSE(attack(1, prey));
    EXPECT_EQ(player->fighting, 0u);
    EXPECT_TRUE(zone->fighting.empty());
    const auto got = received(1);
    if (c.answered) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(typeOf(got[0]), stopMessage);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }

  // The last case left a dead attacker behind, so the accepted attack starts from new entries.
  zone->characters.clear();
  zone->clients.clear();
  auto player = addPlayer(1);
  addPrey(50);
  ASSERT_FALSE(attack(1, prey));
  EXPECT_EQ(player->fighting, prey);
  EXPECT_TRUE(zone->fighting.contains(1));
  auto got = received(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(typeOf(got[0]), attackMessage);
  // A packet carries the message 20 bytes in: the request's second word, at 16 + 4 = 20, is found
  // here at 40.
  EXPECT_EQ(getU32(got[0], 40), prey);

  // Asking again for the same target sends nothing; a short message is an error.
  ASSERT_FALSE(attack(1, prey));
  // The one packet is the answer to the first request, which received returns again.
  EXPECT_EQ(received(1).size(), 1u);
  // Without words the message ends after its 16-byte header, or one byte later for an attack, so
  // there is no body to read.
  EXPECT_EQ(request(1, 0x76793F0D, {}).message(), "short combat message");
}

TEST_F(FightTest, AnAggDefInRangeIsStoredAndShownAndOneOutsideIsIgnored) {
  auto player = addPlayer(1);
  addPlayer(2);
  // The second client has to see player 1, or it would not be told of the change.
  zone->clients.at(2)->players.insert(1);
  struct setting {
    std::int32_t sent;
    std::int32_t kept;  // the setting afterwards
    bool shown;
  };
  // The rows share one player, so their order matters: -101 keeps the -100 of the row before, and
  // 101 keeps the 100. As clamping would give the same numbers, the absent packet is what proves
  // the value was ignored.
  for (const setting& k : {setting{-100, -100, true}, setting{-101, -100, false}, setting{37, 37, true},
                           setting{100, 100, true}, setting{101, 100, false}, setting{0, 0, true}}) {
    SCOPED_TRACE(k.sent);
    // Marks the output so far as read, so that the checks below see this row's packets only.
    freshPackets(1);
    freshPackets(2);
    ASSERT_FALSE(request(1, aggDefMessage, {static_cast<std::uint32_t>(k.sent)}));
    EXPECT_EQ(player->aggDef, k.kept);
    for (const std::uint32_t viewer : {1u, 2u}) {
      const auto got = freshPackets(viewer);
      if (!k.shown) {
        EXPECT_TRUE(got.empty()) << viewer;
        continue;
      }
      ASSERT_EQ(got.size(), 1u) << viewer;
      EXPECT_EQ(typeOf(got[0]), characterStatMessage);
      EXPECT_EQ(aboutOf(got[0]), 1u);
      EXPECT_EQ(getU32(got[0], 36), aggDefStat);
      // A negative setting travels as its two's complement: -100 is read back as 4294967196.
      EXPECT_EQ(getU32(got[0], 40), static_cast<std::uint32_t>(k.sent)) << "the bytes as sent";
    }
  }
}

TEST_F(FightTest, TwoAttackersShareThreatAndTheNPCTurnsOnTheOneThatHurtItMost) {
  auto a = addPlayer(1);
  auto b = addPlayer(2, {101, 0, 100});
  auto npc = addPrey(100);
  ASSERT_FALSE(attack(1, prey));
  ASSERT_FALSE(attack(2, prey));

  // However long the gap, one step gives each attacker a single swing: 3 damage each takes the
  // beast from 100 to 94.
  step(10s);
  // Each dealt the lowest unarmed damage once; the first to reach it leads.
  EXPECT_EQ(npc->threat, (std::map<std::uint32_t, std::int64_t>{{1, 3}, {2, 3}}));
  EXPECT_EQ(npc->damageContributors, (contributorMap{{{1, 0}, 3}, {{2, 0}, 3}}));
  EXPECT_EQ(npc->leadingContributor, (damageContributor{1, 0}));
  EXPECT_EQ(traceHoldersOf(*zone, {1}), std::set<std::uint32_t>{npc->id}) << "the hurt is noted under who hurt it";
  EXPECT_EQ(traceHoldersOf(*zone, {2}), std::set<std::uint32_t>{npc->id});
  EXPECT_EQ(npc->fighting, 1u) << "equal threat: the lower id";
  EXPECT_EQ(npc->health, 94u);

  // Only B swings next: it now caused more threat, and the NPC turns on it.
  a->nextAttack = now() + 1h;
  step(10s);
  EXPECT_EQ(npc->threat.at(2), 6);
  EXPECT_EQ(npc->fighting, 2u);
  EXPECT_LT(b->health, 100u) << "the NPC strikes back at its new target";

  // A player whose client no longer sees the NPC is never chosen.
  zone->clients.at(2)->npcs.clear();
  b->nextAttack = now() + 1h;
  step(10s);
  EXPECT_EQ(npc->fighting, 1u);
}

// While the 250 ms step runs in parts, each fighter swings only in the part
// its id falls in: players 1 and 2 in parts 1 and 2, the beast (1,000,001)
// in part 11.
TEST_F(FightTest, InPartsEachFighterSwingsOnlyInThePartOfItsId) {
  auto a = addPlayer(1);
  auto b = addPlayer(2, {101, 0, 100});
  auto npc = addPrey(100);
  ASSERT_FALSE(attack(1, prey));
  ASSERT_FALSE(attack(2, prey));
  ASSERT_EQ(actionSlice::partOf(prey), 11u);
  // The clock moves without a step, so both players' swings are already due and the part alone
  // decides who acts.
  clk.advance(10s);
  struct after {
    std::uint32_t part;
    std::map<std::uint32_t, std::int64_t> threat;
    std::uint32_t health;
    bool struckBack;
  };
  // Part 3 holds none of the fighters and must change nothing. It runs before part 2, which shows
  // that a due swing waits for its own part.
  const std::vector<after> parts = {
      {0, {}, 100, false},
      {1, {{1, 3}}, 97, false},
      {3, {{1, 3}}, 97, false},
      {2, {{1, 3}, {2, 3}}, 94, false},
      {11, {{1, 3}, {2, 3}}, 94, true},
  };
  for (const after& p : parts) {
    SCOPED_TRACE(p.part);
    if (p.part == 11) clk.advance(10s);  // the beast's own timer has run out
    // The slice is a bit mask with one bit per part: part 11 is 1 << 11, or 2048.
    advanceCombat(*zone, now(), actionSlice{1u << p.part});
    EXPECT_EQ(npc->threat, p.threat);
    EXPECT_EQ(npc->health, p.health);
    // Both players start at 100, so a sum below 200 shows a strike whichever of them the beast
    // chose.
    EXPECT_EQ(a->health + b->health < 200, p.struckBack);
  }
}

// Ending a character's combat (its leave, its death) drops it from the threat
// tables that hold it, and the NPC turns on whoever is left; a table emptied
// by then is no longer looked at.
TEST_F(FightTest, EndingACharactersCombatDropsItFromTheThreatTablesThatHoldIt) {
  addPlayer(1);
  addPlayer(2, {101, 0, 100});
  auto npc = addPrey(100);
  ASSERT_FALSE(attack(1, prey));
  ASSERT_FALSE(attack(2, prey));
  step(10s);
  ASSERT_EQ(npc->threat, (std::map<std::uint32_t, std::int64_t>{{1, 3}, {2, 3}}));
  ASSERT_EQ(npc->fighting, 1u);

  // Collects what the cancelled fights would send; this test looks at the state alone and never
  // sends it.
  combatOutbox outbox;
  // The beast was fighting player 1, so dropping that entry must also choose a new target: player
  // 2, the only one left with threat.
  cancelCombat(*zone, 1, outbox);
  EXPECT_EQ(npc->threat, (std::map<std::uint32_t, std::int64_t>{{2, 3}}));
  EXPECT_EQ(npc->fighting, 2u);
  cancelCombat(*zone, 2, outbox);
  EXPECT_TRUE(npc->threat.empty());
  EXPECT_EQ(npc->fighting, 0u);
  EXPECT_TRUE(zone->fighting.empty());
  // Player 3 does not exist and holds no fight, yet the call is accepted, and after it the beast
  // with its empty table is gone from threatHolders.
  cancelCombat(*zone, 3, outbox);
  EXPECT_FALSE(zone->threatHolders.contains(prey));

  // A later hit enters the table again, and ending that fight finds it.
  ASSERT_FALSE(attack(1, prey));
  step(10s);
  ASSERT_TRUE(npc->threat.contains(1));
  cancelCombat(*zone, 1, outbox);
  EXPECT_TRUE(npc->threat.empty());
  EXPECT_EQ(npc->fighting, 0u);
}

TEST_F(FightTest, AKillIsStoredBeforeTheZoneTakesItAndShownToThoseWhoSeeTheNPC) {
  auto player = addPlayer(1);
  auto watcher = addPlayer(2, {99, 0, 100});
  // The hit packet is about player 1, so the watcher must see the attacker as well as the beast,
  // which addPlayer already put in its view.
  zone->clients.at(2)->players.insert(1);
  // Two hits of 3: the first leaves 3 health and stores nothing, the second kills.
  auto npc = addPrey(6);
  ASSERT_FALSE(attack(1, prey));
  step(10s);
  ASSERT_EQ(npc->health, 3u);
  EXPECT_EQ(count("SELECT count(*) FROM npcs"), 0) << "a hit that changes nothing stored writes nothing";
  step(10s);

  EXPECT_EQ(npc->health, 0u);
  ASSERT_TRUE(npc->corpse);
  EXPECT_EQ(npc->corpse->looter, 1u);
  EXPECT_TRUE(npc->threat.empty());
  EXPECT_EQ(player->fighting, 0u);
  EXPECT_TRUE(zone->fighting.empty());
  // A dead NPC is stored in two tables, its health in characters and its corpse in npcs, so both
  // are checked.
  EXPECT_EQ(count("SELECT health FROM characters WHERE id=1000001"), 0);
  EXPECT_EQ(count("SELECT has_corpse FROM npcs WHERE id=1000001"), 1);
  EXPECT_EQ(count("SELECT looter FROM npcs WHERE id=1000001"), 1);
  ASSERT_TRUE(zone->savedNPCs && zone->savedNPCs->contains(prey));
  // The zone's own copy of the stored NPC must agree with the rows just written.
  EXPECT_EQ(zone->savedNPCs->at(prey).State.Character.Vitals.Health, 0u);

  for (std::uint32_t id : {1u, 2u}) {
    SCOPED_TRACE(id);
    const auto got = received(id);
    bool hit = false, death = false;
    for (const auto& p : got) {
      // Each hit packet sets the flag anew, so the last one decides: the first hit leaves health
      // and gives false, the killing one gives true.
      if (typeOf(p) == weaponHitMessage && aboutOf(p) == 1) hit = getU32(p, 56) == 4;  // the target's health is 0
      if (typeOf(p) == characterActionMessage && aboutOf(p) == prey && getU32(p, 36) == 99) death = true;
    }
    EXPECT_TRUE(hit);
    EXPECT_TRUE(death);
  }
}

TEST_F(FightTest, ANPCKillsAPlayerWhoseDeathIsStoredAndShown) {
  auto player = addPlayer(1);
  // addPlayer fills only the zone's memory. The rows must exist beforehand for the death to have
  // something to update.
  ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, health) VALUES (1, 'P1', 5)"));
  ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (1)"));
  player->health = 5;
  player->savedVitals.Health = 5;
  auto npc = addPrey(100);
  combatOutbox outbox;
  startAttack(*zone, *npc, *player, now(), outbox);
  sendCombatUpdates(*zone, outbox);
  step(10s);

  EXPECT_EQ(player->health, 0u);
  EXPECT_EQ(player->savedVitals.Health, 0u);
  EXPECT_EQ(count("SELECT health FROM characters WHERE id=1"), 0);
  EXPECT_EQ(npc->fighting, 0u) << "the fight ends with the death";
  EXPECT_TRUE(zone->fighting.empty());
  bool death = false;
  for (const auto& p : received(1)) {
    // The flag holds only if the death action also carries 500 at offset 52.
    if (typeOf(p) == characterActionMessage && aboutOf(p) == 1 && getU32(p, 36) == 99) death = getU32(p, 52) == 500;
  }
  EXPECT_TRUE(death);
}

TEST_F(FightTest, APlayerKilledInATradeEndsItForBothSides) {
  auto player = addPlayer(1);
  addPlayer(2);
  ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, health) VALUES (1, 'P1', 5)"));
  ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (1)"));
  player->health = 5;
  auto trade = std::make_shared<playerTrade>();
  trade->ids = {1, 2};
  // The trade names both clients and both clients point to the same trade, so ending it has to
  // clear each side, also that of player 2, who is not in the fight.
  trade->clients = {zone->clients.at(1), zone->clients.at(2)};
  zone->clients.at(1)->trade = trade;
  zone->clients.at(2)->trade = trade;
  auto npc = addPrey(100);
  combatOutbox outbox;
  startAttack(*zone, *npc, *player, now(), outbox);
  sendCombatUpdates(*zone, outbox);
  // Drops the packets of the fight's start, so the abort must come from the step that kills.
  freshPackets(1);
  freshPackets(2);
  step(10s);

  ASSERT_EQ(player->health, 0u);
  EXPECT_FALSE(zone->clients.at(1)->trade);
  EXPECT_FALSE(zone->clients.at(2)->trade);
  for (const std::uint32_t side : {1u, 2u}) {
    SCOPED_TRACE(side);
    bool aborted = false;
    for (const auto& p : freshPackets(side))
      if (typeOf(p) == tradeMessage && getU32(p, 40) == 2) aborted = true;  // the action, after the word 1
    EXPECT_TRUE(aborted) << "told the trade ended";
  }
}

TEST_F(FightTest, AFailedKillWriteLeavesTheTargetAsItWasAndEndsTheFight) {
  auto player = addPlayer(1);
  // With 3 health the first hit would kill, which makes a database write necessary; a hit that
  // left the beast alive would not reach the stopped writer.
  auto npc = addPrey(3);
  ASSERT_FALSE(attack(1, prey));
  world.writer.stop();
  logCapture log("fight_failed_write");
  step(10s);
  EXPECT_EQ(npc->health, 3u);
  EXPECT_FALSE(npc->corpse);
  EXPECT_EQ(player->fighting, 0u);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Damage: database writer is closed"), lines.end());
}

TEST_F(FightTest, AShotAtASurvivorStoresOnlyItsRoundAndASelfCastStoresNanoAndEffectsTogether) {
  auto player = addPlayer(1);
  ASSERT_FALSE(db->exec("INSERT INTO characters (id, name, health, nano) VALUES (1, 'P1', 100, 50)"));
  ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (1)"));
  ASSERT_FALSE(db->exec("INSERT INTO items (id, type, template, quality, count, ammo) VALUES (9, 51018, 1, 1, 1, 5)"));
  itemRecord rifle;
  // Type, template, quality, count and ammo repeat row 9, so memory and database start out equal.
  rifle.Type = 51018;
  rifle.Template = 1;
  rifle.Quality = 1;
  rifle.Count = 1;
  rifle.Ammo = 5;
  zone->items[9] = rifle;
  auto npc = addPrey(50);

  // The target survives with its effects: no NPC row, only the round.
  character hit = *npc;
  hit.health = 47;
  auto award = saveRangedHit(
      *zone, ownedItem{.ID = 9, .Type = 51018, .Template = 1, .Quality = 1, .Count = 1, .Ammo = 4}, hit, now());
  ASSERT_TRUE(award) << award.error();
  EXPECT_EQ(count("SELECT ammo FROM items WHERE id=9"), 4);
  EXPECT_EQ(zone->items.at(9).Ammo, 4u);
  EXPECT_EQ(count("SELECT count(*) FROM npcs"), 0);
  EXPECT_FALSE(zone->savedNPCs && zone->savedNPCs->contains(prey));

  // A player's nano on itself: the caster's nano and its effects in one batch.
  character self = *player;
  self.nano = 40;
  self.activeNanos.push_back(activeNano{.program = 157490, .caster = 1, .remaining = 10s, .expiresAt = now() + 10s});
  ASSERT_TRUE(saveNanoOutcome(*zone, self, self, now()));
  EXPECT_EQ(count("SELECT nano FROM characters WHERE id=1"), 40);
  EXPECT_EQ(count("SELECT count(*) FROM active_nanos WHERE character_id=1"), 1);
  // A successful save also brings the saved vitals of the character passed in up to date with the
  // row.
  EXPECT_EQ(self.savedVitals.Nano, 40u);

  // A failed batch changes nothing the zone remembers.
  world.writer.stop();
  character again = self;
  again.nano = 30;
  EXPECT_FALSE(saveNanoOutcome(*zone, again, again, now()));
  EXPECT_EQ(count("SELECT nano FROM characters WHERE id=1"), 40);
}

TEST_F(FightTest, ASimulatedNPCRegeneratesOnItsTwoSecondGridAndSlowlyInCombat) {
  addPlayer(1);
  auto npc = addPrey(50);
  const auto regenerate = [&](std::chrono::milliseconds dt) {
    clk.advance(dt);
    combatOutbox outbox;
    advanceNPCRegeneration(*zone, now(), outbox);
    sendCombatUpdates(*zone, outbox);
  };
  regenerate(0ms);
  EXPECT_EQ(npc->health, 50u) << "the first call only starts the clock";
  // Taken after the first call, so it equals the moment the 2 s grid starts from.
  const wallTime start = now();
  // Grid points 2, 4 and 6 s have passed, but health is given once and the clock rests on 6 s. The
  // next point, 8 s, is therefore only 1 s away.
  regenerate(7000ms);
  EXPECT_EQ(npc->health, 51u) << "once for a 7 s gap; maximum 100 gives 1";
  EXPECT_EQ(npc->regenerationAt, start + 6s) << "on its 2 s grid";
  regenerate(1000ms);
  EXPECT_EQ(npc->health, 52u) << "due 1 s later";

  npc->fighting = 1;
  // In combat the seconds are counted up instead: 56 + 2 = 58 heals nothing, and 58 + 2 = 60 gives
  // the 3.
  npc->regenerationSeconds = 56;
  regenerate(2000ms);
  EXPECT_EQ(npc->health, 52u) << "58 counted seconds";
  regenerate(2000ms);
  EXPECT_EQ(npc->health, 55u) << "3 at every 60th counted second";
  bool snapshot = false;
  for (const auto& p : received(1)) snapshot = snapshot || (typeOf(p) == 0x3710256C && aboutOf(p) == prey);
  EXPECT_TRUE(snapshot);
}

TEST_F(FightTest, AttackDelaysFollowTheWeaponTheInitiativeAndTheAdjustment) {
  Item weapon;
  weapon.Stats.Pairs = {{294, 100}, {210, 100}};
  struct timing {
    const Item* weapon;
    std::int32_t initiative, adjustment;
    std::chrono::milliseconds attack, recharge;
  };
  // Compared with the weapon's plain 1750 ms, an adjustment of -20 adds 200 ms to both delays,
  // while 300 initiative takes 500 ms off the attack and 750 ms off the recharge. No row goes
  // below 1000 ms, and without a weapon both delays are 2000 ms.
  const std::vector<timing> cases = {
      {nullptr, 0, 0, 2000ms, 2000ms},   {&weapon, 1500, 0, 1000ms, 1000ms}, {&weapon, 0, 0, 1750ms, 1750ms},
      {&weapon, 0, 100, 1000ms, 1000ms}, {&weapon, 0, -20, 1950ms, 1950ms},  {&weapon, 300, 0, 1250ms, 1000ms},
  };
  for (const auto& c : cases) {
    const auto [attack, recharge] = weaponDelays(c.weapon, c.initiative, c.adjustment);
    EXPECT_EQ(attack, c.attack) << c.initiative << " " << c.adjustment;
    EXPECT_EQ(recharge, c.recharge) << c.initiative << " " << c.adjustment;
  }
}

}  // namespace
}  // namespace qv
