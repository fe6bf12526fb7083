// Corpses and respawn: the loot rolled onto a fresh corpse (draw order,
// slots, qualities), the corpse lifted out of the ground, its expiry with the
// despawn messages and stored rows, and the respawn of a new NPC beside or
// after the corpse.
#include "database/identities.hpp"
#include "database/value_forms.hpp"
#include "geometry/terrain.hpp"
#include "item_rules/item_packets.hpp"
#include "missions/accepted_mission.hpp"
#include "npc_rules/corpses.hpp"
#include "npc_rules/npc_outcome.hpp"
#include "npc_rules/npc_ticks.hpp"
#include "npc_rules/respawn.hpp"

#include "../world/item_templates.hpp"
#include "npc_fixture.hpp"

#include <deque>

namespace qv::npctest {
namespace {

// Lies below 1'000'010, the first ID handed to a respawned NPC, so that an old NPC and its
// successor can be told apart.
constexpr std::uint32_t dead = 1'000'005;
// The message type expected by a player whose loot window is open when the corpse goes away.
constexpr std::uint32_t lootCloseMessage = 0x2049527C;
constexpr std::uint32_t rationTemplate = 300020, scrapTemplate = 300021, relicTemplate = 300072;
// Ties the data together: it is the group's ID, the definition ID of each prey and the key under
// which the loot table is found.
const std::string lootGroup = "950/district/1/fixed/1";

constexpr std::uint32_t preySpecies = 31004;

// Sets up a zone in which a kill can be played through with known results. Draws come from a
// scripted queue, item and NPC IDs start at fixed values, and the tests change the profile and
// loot table before they kill.
struct corpseTest : npcZoneTest {
  // The species' profile at level 10, which the group supports.
  NPCCombatProfile& profile = content.NPCCombatProfiles[preySpecies][10];
  // The zone's content keeps a plain pointer to this member, so it has to live as long as the
  // fixture.
  NPCGroup group;
  std::deque<std::uint32_t> rolls;    // the next draws; 0 once used up
  std::vector<std::uint32_t> bounds;  // every draw's bound, in order

  void SetUp() override {
    npcZoneTest::SetUp();
    for (std::uint32_t t : {rationTemplate, scrapTemplate, relicTemplate}) {
      addItemTemplate(content, t, 51005, 0);
      // Relies on the call above having appended its record last. A drop whose quality range is
      // {1, 1} is later expected to have this same quality.
      content.ItemRecords.back().Quality = 1;
    }
    group.ID = lootGroup;
    group.MonsterData = preySpecies;
    group.AppearanceStatus = "inferred_species";
    content.NPCGroups[lootGroup] = &group;
    // The reservation source and the zone's own counters start at the same values; the tests
    // expect item IDs above 100 and the first respawned NPC at 1'000'010.
    zone->identities = newWorldIdentities(100, 1'000'010);
    zone->nextItem = 100;
    zone->nextNPC = 1'000'010;
    // Replaces the zone's random draws. The scripted value is returned as it is, without being
    // reduced to the bound, so a test must queue numbers below the bound it expects. An exhausted
    // queue gives 0, the lowest draw.
    zone->combatRoll = [this](std::uint32_t bound) {
      bounds.push_back(bound);
      if (rolls.empty()) return 0u;
      const std::uint32_t v = rolls.front();
      rolls.pop_front();
      return v;
    };
  }

  void lootTable(std::vector<NPCLoot> drops, std::vector<LootPoolRoll> pools = {}) {
    // A second call rewrites the same entry, so the group has one table at a time and a loop over
    // cases can replace it.
    LootTable& t = content.LootTables["spoils"];
    t.Name = "Spoils";
    t.Groups = {lootGroup};
    t.Drops = std::move(drops);
    t.Pools = std::move(pools);
    content.LootTablesByGroup[lootGroup] = &t;
  }
  // A pool offering `items` to level 10 NPCs.
  void pool(const std::string& name, std::vector<std::uint32_t> items) {
    LootPool& p = content.LootPools[name];
    // Copied here because the list is moved into the level's candidates below; swapping the two
    // would leave this one empty.
    p.Items = items;
    p.MinimumLevel = 1;
    p.Candidates[10] = std::move(items);
  }

  // A live NPC of the loot group; with `withProfile` it fights by `profile`.
  std::shared_ptr<character> addPrey(std::uint32_t id, bool withProfile, bool mobile = true) {
    auto npc = addRoamer(id, {100, 0, 100});
    npc->npcDefinitionID = lootGroup;
    npc->monsterData = preySpecies;
    // Without motion the NPC counts as immobile, which decides where it comes back: where it died
    // instead of at its home.
    if (!mobile) npc->motion.reset();
    // The shared_ptr is made with an empty owner, so it points at the fixture's profile without
    // ever deleting it. Changes a test makes to the profile afterwards are therefore seen by the
    // NPC.
    if (withProfile)
      npc->combatProfile = std::shared_ptr<const NPCCombatProfile>(std::shared_ptr<const NPCCombatProfile>(), &profile);
    return npc;
  }
  // The killed copy of a live NPC: 0 health, a corpse for player 1.
  character killed(const character& live, std::chrono::seconds corpseLife = std::chrono::seconds(60)) {
    // Works on a copy and leaves the zone's own entry alive. That matters because the loot roll
    // looks at the live entry: once that one is dead, nothing is rolled.
    character next = live;
    next.health = 0;
    next.corpse = box<npcCorpse>::of();
    next.corpse->looter = 1;
    next.corpse->expiresAt = now() + corpseLife;
    return next;
  }
  // The whole kill as the fight does it: the outcome (with the roll) stored,
  // installed, and the corpse and respawn queued.
  void kill(const std::shared_ptr<character>& npc, std::chrono::seconds corpseLife = std::chrono::seconds(60)) {
    character next = killed(*npc, corpseLife);
    auto write = prepareNPCOutcome(*zone, next, now());
    ASSERT_TRUE(write) << write.error();
    // The rows are stored before the zone's entry is overwritten, so a failed write leaves the NPC
    // alive in memory as well.
    ASSERT_FALSE(commitWrite(*zone, **write));
    *npc = std::move(next);
    rememberNPCOutcome(*zone, *npc, now(), (*write)->state);
    zone->corpseExpiry.push_back(npc);
    // The zero time means that the NPC does not come back, and then nothing is queued.
    if ((*write)->state.RespawnAt != wallTime{})
      zone->npcRespawns.push_back(npcRespawn{npc, (*write)->state.RespawnAt});
  }
  std::int64_t value(const std::string& sql, std::uint32_t id) {
    // A "respawn_at != ?" compares with the stored form of the zero time.
    auto v = sql.find("!= ?") != std::string::npos
                 ? db->queryValue<std::int64_t>(sql, formatDatabaseTime(wallTime{}), id)
                 : db->queryValue<std::int64_t>(sql, id);
    EXPECT_TRUE(v) << sql << ": " << v.error();
    // An empty result gives -1, which keeps it apart from a stored 0.
    return v && *v ? **v : -1;
  }
};

TEST_F(corpseTest, LootRollDrawsInOrderAndFillsFreeSlots) {
  struct lootCase {
    const char* name;
    std::array<std::uint32_t, 2> credits;
    std::vector<NPCLoot> profileLoot, tableDrops;
    std::vector<std::uint32_t> taken;  // slots the corpse already uses
    std::deque<std::uint32_t> rolls;
    std::uint32_t wantCredits;
    std::vector<std::array<std::uint32_t, 3>> wantItems;  // template, quality, slot
    // Comparing the bounds as well as the items catches a draw too many or too few, even one that
    // would not change the outcome.
    std::vector<std::uint32_t> wantBounds;
  };
  // Credits draw from highest - lowest + 1 values: {10, 20} gives the bound 11, and a draw of 4
  // makes 14. A drop falls when its draw out of 100 is below its chance, so 49 passes at 50. The
  // quality range {3, 9} then has the bound 7, and a draw of 2 makes 5. The ranges {1, 1} and {8,
  // 2} draw no quality.
  const std::vector<lootCase> cases = {
      {"no highest credits, no draw", {5, 0}, {}, {}, {}, {}, 0, {}, {}},
      {"lowest equals highest", {7, 7}, {}, {}, {}, {}, 7, {}, {1}},
      {"credit range", {10, 20}, {}, {}, {}, {4}, 14, {}, {11}},
      {"chance 100 drops, chance 0 never",
       {0, 0},
       {{rationTemplate, {1, 1}, 100, "", ""}},
       {{scrapTemplate, {1, 1}, 0, "", ""}},
       {},
       {99, 0},
       0,
       {{rationTemplate, 1, 0}},
       {100, 100}},
      {"quality range drawn, inverted range at its lowest",
       {0, 0},
       {{rationTemplate, {3, 9}, 50, "", ""}, {scrapTemplate, {8, 2}, 50, "", ""}},
       {},
       {},
       {49, 2, 49},
       0,
       {{rationTemplate, 5, 0}, {scrapTemplate, 8, 1}},
       {100, 7, 100}},
      {"slots fill around taken ones",
       {0, 0},
       {{rationTemplate, {1, 1}, 100, "", ""}, {scrapTemplate, {1, 1}, 100, "", ""}},
       {},
       {0, 2},
       {},
       0,
       {{rationTemplate, 1, 1}, {scrapTemplate, 1, 3}},
       {100, 100}},
  };
  // Each case gets an NPC of its own, since the one before it has been marked dead by the end of
  // its round.
  std::uint32_t id = 1'000'100;
  for (const lootCase& c : cases) {
    SCOPED_TRACE(c.name);
    profile.Credits = c.credits;
    profile.Loot = c.profileLoot;
    lootTable(c.tableDrops);
    auto npc = addPrey(++id, true);
    character next = killed(*npc);
    // The occupied slots are filled before the roll. With 0 and 2 taken, the two new items must
    // land in 1 and 3.
    for (std::uint32_t slot : c.taken)
      next.corpse->items.push_back(ownedItem{
          .ID = 1 + slot, .Type = 51005, .Template = relicTemplate, .Quality = 1, .Slot = slot, .Count = 1, .Ammo = 0});
    rolls = c.rolls;
    bounds.clear();
    // The roll works in two ways at once: it returns the new items and also adds them to the
    // corpse, next to those already there.
    auto dropped = rollCorpseLoot(*zone, next);
    ASSERT_TRUE(dropped) << dropped.error();
    EXPECT_EQ(next.corpse->credits, c.wantCredits);
    EXPECT_EQ(bounds, c.wantBounds);
    ASSERT_EQ(dropped->size(), c.wantItems.size());
    for (std::size_t i = 0; i < dropped->size(); ++i) {
      const ownedItem& item = (*dropped)[i];
      EXPECT_EQ(item.Template, c.wantItems[i][0]);
      EXPECT_EQ(item.Quality, c.wantItems[i][1]);
      EXPECT_EQ(item.Slot, c.wantItems[i][2]);
      EXPECT_EQ(item.Type, 51005u);
      EXPECT_EQ(item.Count, 1);
      // Reserved IDs continue after 100, so they cannot meet the small ones given to the items
      // placed by hand.
      EXPECT_GT(item.ID, 100u);
    }
    EXPECT_EQ(next.corpse->items.size(), c.taken.size() + c.wantItems.size());
    // The roll happens once, by the killing outcome: an already dead entry rolls nothing.
    npc->health = 0;
    bounds.clear();
    auto again = rollCorpseLoot(*zone, next);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
    EXPECT_TRUE(bounds.empty());
  }
}

TEST_F(corpseTest, ATeamKillGivesTheCorpseToTheNextMemberInAlphabeticalTurn) {
  // No drops, so the only thing these deaths have to decide is who may loot.
  lootTable({});
  // bob, Alice and carl, stored out of name order, loot in turns.
  for (const auto& [id, name] : {std::pair{11u, "bob"}, std::pair{12u, "Alice"}, std::pair{13u, "carl"}}) {
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (?, ?)", id, name));
    ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (?)", id));
  }
  ASSERT_FALSE(db->exec("INSERT INTO teams (id, leader_id, loot_order, revision) VALUES (4, 11, 2, 1)"));
  // Positions follow the IDs, giving bob, Alice, carl. The expected turn 12, 11, 13 therefore
  // cannot come from the position or the ID.
  for (const std::uint32_t id : {11u, 12u, 13u})
    ASSERT_FALSE(db->exec("INSERT INTO team_members (player_id, team_id, position) VALUES (?, 4, ?)", id, id - 11));
  std::vector<std::uint32_t> looters;
  // One kill more than there are members, to see the turn wrap round from carl to Alice.
  for (std::uint32_t n = 0; n < 4; ++n) {
    auto npc = addPrey(dead + n, true, false);
    character next = killed(*npc);
    next.corpse->team = 4;
    next.corpse->looter = 0;  // no member led alone
    auto write = prepareNPCOutcome(*zone, next, now());
    ASSERT_TRUE(write) << write.error();
    // The roster is needed at this point and not while the write is prepared: further down, a team
    // without members still prepares without error and fails only here.
    ASSERT_FALSE(commitWrite(*zone, **write));
    *npc = std::move(next);
    rememberNPCOutcome(*zone, *npc, now(), (*write)->state);
    EXPECT_EQ(npc->corpse->lootOrder, 2u);
    looters.push_back(npc->corpse->looter);
    // The team's row remembers who looted last, and the next kill goes on from there.
    EXPECT_EQ(value("SELECT alpha_cursor FROM teams WHERE id=?", 4), npc->corpse->looter);
  }
  EXPECT_EQ(looters, (std::vector<std::uint32_t>{12, 11, 13, 12})) << "Alice, bob, carl, Alice";

  // A team row without members fails the whole death write.
  ASSERT_FALSE(db->exec("DELETE FROM team_members WHERE team_id=4"));
  auto npc = addPrey(dead + 4, true, false);
  character next = killed(*npc);
  next.corpse->team = 4;
  auto write = prepareNPCOutcome(*zone, next, now());
  ASSERT_TRUE(write) << write.error();
  const error err = commitWrite(*zone, **write);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("team 4 has no Alpha roster"), std::string::npos) << err;
  // The NPC's row belongs to the same write as the choice of looter, so it is rolled back together
  // with it.
  EXPECT_EQ(value("SELECT count(*) FROM npcs WHERE id=?", dead + 4), 0) << "nothing of the death was stored";
}

TEST_F(corpseTest, PoolsArePickedInTableOrderAndEmptyOnesDrawNothing) {
  pool("empty", {relicTemplate});
  // The pool still exists and the table still names it with chance 100, but it has no candidates
  // for this NPC's level.
  content.LootPools["empty"].Candidates.clear();  // nothing at level 10
  pool("salvage", {scrapTemplate, rationTemplate});
  lootTable({{relicTemplate, {1, 1}, 100, "", ""}}, {{"empty", 100}, {"salvage", 30}});
  auto npc = addPrey(dead, false);
  character next = killed(*npc);
  // pool chance 29 < 30, pick index 1; then the fixed drop, then the pick.
  rolls = {29, 1, 0, 0};
  auto dropped = rollCorpseLoot(*zone, next);
  ASSERT_TRUE(dropped) << dropped.error();
  // The empty pool does not even draw its chance. The other one draws its chance and then an index
  // among two candidates. The drops follow with one chance each, the picked item last, so the
  // pool's item ends up behind the fixed one.
  EXPECT_EQ(bounds, (std::vector<std::uint32_t>{100, 2, 100, 100}));
  ASSERT_EQ(dropped->size(), 2u);
  EXPECT_EQ((*dropped)[0].Template, relicTemplate);
  EXPECT_EQ((*dropped)[1].Template, rationTemplate);
  EXPECT_EQ((*dropped)[1].Slot, 1u);
}

TEST_F(corpseTest, AnNPCWithoutLootRollsNoItemID) {
  auto npc = addPrey(dead, false);
  // No table is filed under this definition and the NPC has no profile, so neither credits nor
  // items can be drawn.
  npc->npcDefinitionID = "950/district/9/fixed/9";
  zone->identities = nullptr;  // any reservation would fail
  character next = killed(*npc);
  auto dropped = rollCorpseLoot(*zone, next);
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_TRUE(dropped->empty());
  EXPECT_TRUE(bounds.empty());
}

TEST_F(corpseTest, AFailedReservationFailsTheKill) {
  lootTable({{rationTemplate, {1, 1}, 100, "", ""}});
  auto npc = addPrey(dead, false);
  // The item counter already stands at its limit, so reserving an ID for the single drop must
  // fail.
  zone->identities = newWorldIdentities(itemIDLimit, 1'000'010);
  character next = killed(*npc);
  auto write = prepareNPCOutcome(*zone, next, now());
  // The error comes from the preparation, before there is a write that could be committed.
  ASSERT_FALSE(write);
  EXPECT_TRUE(is(write.error(), identitiesExhausted())) << write.error();
}

TEST_F(corpseTest, APoseBelowTheGroundLiftsTheCorpseByItsDeepestVertex) {
  // Flat ground at 10 m.
  terrain flat;
  // Four cells per side need five heights per side, hence the 25 values below. With a spacing of
  // 100 the ground reaches to 400, which puts the position at 900 outside.
  flat.width = flat.height = flat.boundsWidth = flat.boundsHeight = 4;
  flat.spacing = 100;
  flat.scale = 1;
  flat.heights.assign(25, 10);
  auto table = std::make_shared<terrainTable>();
  (*table)[950] = flat;
  zone->terrain = table;
  Monster beast;
  beast.MonsterData = 31004;
  beast.DeathAnimations = {704};
  content.MonstersByData[31004] = &beast;
  content.CorpsePoses[31004] = CorpsePose{8304, 704, {{0, 0.2f, 0}, {0, -0.3f, 0}, {0, -0.1f, 0}}};
  character c;
  c.playfield = 950;
  c.monsterData = 31004;
  c.rotation = {0, 0, 0, 1};
  c.position = {100, 10.5f, 100};  // every vertex above ground
  // The lowest vertex is at 10.5 - 0.3 = 10.2, still above the ground at 10, so the position stays
  // as it is.
  placeCorpse(*zone, c);
  EXPECT_FLOAT_EQ(c.position[1], 10.5f);
  c.position = {100, 10.1f, 100};  // deepest vertex 0.2 m under
  placeCorpse(*zone, c);
  // The vertex at -0.3 lies at 9.8, which is 0.2 too low. The corpse rises by that depth and
  // another 0.01, from 10.1 to 10.31.
  EXPECT_NEAR(c.position[1], 10.31f, 1e-4);
  // Turned upside down (half a turn about x), the highest vertex (0.2 m up) becomes the deepest.
  c.rotation = {1, 0, 0, 0};
  c.position = {100, 10.1f, 100};
  placeCorpse(*zone, c);
  // Now the vertex at 0.2 points down and lies at 9.9. A depth of 0.1 and the extra 0.01 lift the
  // corpse to 10.21.
  EXPECT_NEAR(c.position[1], 10.21f, 1e-4);
  // Off the terrain nothing changes.
  c.position = {900, 1, 900};
  placeCorpse(*zone, c);
  EXPECT_FLOAT_EQ(c.position[1], 1);
}

TEST_F(corpseTest, ExpiryWithAPendingRespawnKeepsTheAbsentNPCAndDespawnsTheCorpse) {
  // Longer than the 60 seconds of the corpse, so the respawn is still pending when the corpse
  // expires. The NPC's row must then survive, marked as absent.
  profile.RespawnSeconds = 300;
  lootTable({{rationTemplate, {1, 1}, 100, "", ""}, {scrapTemplate, {1, 1}, 100, "", ""}});
  auto npc = addPrey(dead, true);
  zone->mobileNPCs[950].push_back(npc);
  addPlayer(1, {100, 0, 102});  // knows the NPC
  addPlayer(2, {100, 0, 104});  // loot window open, no longer knows it
  addPlayer(3, {100, 0, 106});  // neither
  zone->clients[1]->npcs.insert(dead);
  zone->clients[2]->lootCorpse = dead;
  kill(npc);
  ASSERT_EQ(npc->corpse->items.size(), 2u);
  const std::uint32_t first = npc->corpse->items[0].ID, second = npc->corpse->items[1].ID;
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_locations WHERE corpse_id=" + std::to_string(dead)), 2);
  // The death write also stores the last item ID used, so that a later reservation can go on after
  // it.
  EXPECT_EQ(value("SELECT last_item_id FROM world WHERE id=?", 1), second);
  EXPECT_EQ(zone->items.size(), 2u);

  clk.advance(std::chrono::seconds(59));
  advanceCorpseExpiry(*zone, now());
  EXPECT_TRUE(npc->corpse) << "not due yet";
  ASSERT_EQ(zone->corpseExpiry.size(), 1u);

  clk.advance(std::chrono::seconds(1));
  // Exactly 60 seconds after the kill: an expiry that falls on the present moment is already due.
  advanceCorpseExpiry(*zone, now());
  EXPECT_FALSE(npc->corpse);
  EXPECT_TRUE(zone->corpseExpiry.empty());
  EXPECT_FALSE(zone->characters.contains(dead));
  EXPECT_TRUE(zone->mobileNPCs[950].empty());
  EXPECT_TRUE(zone->items.empty());
  EXPECT_TRUE(zone->itemPlacements.empty());
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM items WHERE id IN (" + std::to_string(first) + "," + std::to_string(second) + ")"),
      0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM item_locations WHERE corpse_id=" + std::to_string(dead)), 0);
  EXPECT_EQ(value("SELECT present FROM npcs WHERE id=?", dead), 0);
  EXPECT_EQ(value("SELECT has_corpse FROM npcs WHERE id=?", dead), 0);
  EXPECT_EQ(value("SELECT respawn_at != ? FROM npcs WHERE id=?", dead), 1);
  ASSERT_TRUE(zone->savedNPCs && zone->savedNPCs->contains(dead));
  EXPECT_FALSE(zone->savedNPCs->at(dead).State.HasCorpse);

  auto one = received(1);
  // A player who knew the NPC gets two removals, first for the character and then for the corpse,
  // both under the same ID.
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(typeOf(one[0]), removalMessage);
  EXPECT_EQ(getU32(one[0], 24), characterIdentity);
  EXPECT_EQ(getU32(one[1], 24), corpseIdentity);
  EXPECT_EQ(aboutOf(one[1]), dead);
  EXPECT_FALSE(zone->clients[1]->npcs.contains(dead));
  auto two = received(2);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(typeOf(two[0]), lootCloseMessage);
  EXPECT_EQ(getU32(two[0], 24), corpseIdentity);
  EXPECT_EQ(aboutOf(two[0]), dead);
  EXPECT_EQ(getU32(two[0], 36), 1u);
  EXPECT_EQ(getU32(two[0], 40), 102u);
  EXPECT_EQ(getU32(two[0], 48), 2u);
  // Cleared together with the message, so the player is no longer tied to a corpse that has gone.
  EXPECT_EQ(zone->clients[2]->lootCorpse, 0u);
  EXPECT_TRUE(received(3).empty());
}

TEST_F(corpseTest, ExpiryWithoutRespawnDeletesTheNPCAndAFailedWriteIsRetried) {
  // Without a respawn there is no reason to keep the row, so the expiry deletes the NPC altogether
  // instead of marking it absent.
  profile.RespawnSeconds = 0;
  lootTable({{rationTemplate, {1, 1}, 100, "", ""}});
  auto npc = addPrey(dead, true);
  kill(npc);
  EXPECT_TRUE(zone->npcRespawns.empty());
  const std::uint32_t item = npc->corpse->items[0].ID;
  // Someone removed the item's row meanwhile: the write fails and changes nothing.
  ASSERT_FALSE(db->exec("DELETE FROM item_locations WHERE item_id=?", item));
  clk.advance(std::chrono::seconds(60));
  advanceCorpseExpiry(*zone, now());
  // The zone is changed only once the write has succeeded. Until then the corpse, its queue entry
  // and the stored character all remain.
  EXPECT_TRUE(npc->corpse);
  EXPECT_EQ(zone->corpseExpiry.size(), 1u);
  EXPECT_TRUE(zone->characters.contains(dead));
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id=" + std::to_string(dead)), 1);

  // Puts back the row as the kill had stored it, in slot 0, so that the next attempt finds what it
  // expects.
  ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, corpse_id, slot) VALUES (?, ?, 0)", item, dead));
  // A failed expiry is tried again after a short while; 250 milliseconds are enough for the second
  // attempt to be due.
  clk.advance(std::chrono::milliseconds(250));
  advanceCorpseExpiry(*zone, now());
  EXPECT_FALSE(npc->corpse);
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id=" + std::to_string(dead)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM npcs WHERE id=" + std::to_string(dead)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM items"), 0);
  EXPECT_FALSE(zone->savedNPCs->contains(dead));
}

TEST_F(corpseTest, RespawnTimes) {
  auto npc = addPrey(dead, true);
  profile.RespawnSeconds = 30;
  EXPECT_EQ(npcRespawnAt(*zone, *npc, now()), now() + std::chrono::seconds(30));
  profile.RespawnSeconds = 0;
  // Zero seconds gives the zero time, the mark for no respawn, and not a respawn at once.
  EXPECT_EQ(npcRespawnAt(*zone, *npc, now()), wallTime{});
  npc->combatProfile.reset();
  EXPECT_EQ(npcRespawnAt(*zone, *npc, now()), wallTime{}) << "no profile, no loot table";
  lootTable({{rationTemplate, {1, 1}, 100, "", ""}});
  // Without a profile, having a loot table is enough for a respawn after 100 seconds.
  EXPECT_EQ(npcRespawnAt(*zone, *npc, now()), now() + std::chrono::seconds(100));
  // A mission encounter never comes back.
  auto mission = std::make_shared<acceptedMission>();
  mission->id = 9;
  mission->world = 950;
  // The loot table is still in place, so it is the mission on world 950 alone that turns the 100
  // seconds into no respawn.
  zone->missionExpiry.push_back(mission);
  EXPECT_EQ(npcRespawnAt(*zone, *npc, now()), wallTime{});
}

TEST_F(corpseTest, ARespawnBeforeTheCorpseExpiresLeavesBothUntilTheExpiryDeletesTheOld) {
  // Shorter than the corpse's 60 seconds: the new NPC appears while the old one still lies there.
  profile.RespawnSeconds = 30;
  profile.Health = 55;
  lootTable({{rationTemplate, {1, 1}, 100, "", ""}});
  auto npc = addPrey(dead, true);
  zone->mobileNPCs[950].push_back(npc);
  npc->position = {130, 0, 100};  // died away from its home at (100, 0, 100)
  addPlayer(1, {100, 0, 102});
  zone->clients[1]->npcs.insert(dead);
  // A later entry not yet due keeps its place behind.
  auto other = addPrey(1'000'006, true, false);
  kill(npc);
  zone->npcRespawns.push_back(npcRespawn{other, now() + std::chrono::seconds(400)});

  clk.advance(std::chrono::seconds(30));
  advanceNPCRespawns(*zone, now());
  // Only the due entry is taken out; the one for 400 seconds waits on.
  ASSERT_EQ(zone->npcRespawns.size(), 1u);
  EXPECT_EQ(zone->npcRespawns[0].npc, other);
  const std::uint32_t fresh = 1'000'010;
  ASSERT_TRUE(zone->characters.contains(fresh));
  ASSERT_TRUE(zone->characters.contains(dead)) << "the corpse still lies there";
  const character& c = *zone->characters.at(fresh);
  // A mobile NPC starts again at its home and not at x = 130, where it died.
  EXPECT_EQ(c.position, (vec3{100, 0, 100}));
  EXPECT_EQ(c.health, 55u);
  EXPECT_EQ(c.npcDefinitionID, lootGroup);
  EXPECT_TRUE(c.motion && c.motion->roaming);
  // The new NPC takes the place of the dead one in the list of movers, so the corpse is no longer
  // moved.
  EXPECT_EQ(zone->mobileNPCs[950], (std::vector<std::shared_ptr<character>>{zone->characters.at(fresh)}));
  EXPECT_EQ(zone->nextNPC, fresh + 1);
  // The respawn time is cleared along with the new NPC being stored. With no respawn left to wait
  // for, the expiry below deletes the old row instead of keeping it as absent.
  EXPECT_EQ(value("SELECT respawn_at != ? FROM npcs WHERE id=?", dead), 0);
  EXPECT_EQ(value("SELECT has_corpse FROM npcs WHERE id=?", dead), 1);
  EXPECT_EQ(value("SELECT present FROM npcs WHERE id=?", fresh), 1);
  EXPECT_EQ(value("SELECT health FROM characters WHERE id=?", fresh), 55);
  EXPECT_GE(value("SELECT last_npc_id FROM world WHERE id=?", 1), fresh + 1);
  EXPECT_TRUE(zone->clients[1]->npcs.contains(fresh)) << "shown to the player nearby";
  EXPECT_FALSE(receivedOf(1, characterMessage, fresh).empty());

  clk.advance(std::chrono::seconds(30));
  advanceCorpseExpiry(*zone, now());
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id=" + std::to_string(dead)), 0);
  EXPECT_FALSE(zone->characters.contains(dead));
  EXPECT_TRUE(zone->characters.contains(fresh));
  EXPECT_EQ(zone->mobileNPCs[950].size(), 1u);
}

TEST_F(corpseTest, ARespawnAfterTheCorpseExpiredDeletesTheOldRowWithTheNewStored) {
  // The corpse expires at 60 seconds and the respawn follows at 90, the reverse of the order in
  // the test before.
  profile.RespawnSeconds = 90;
  auto npc = addPrey(dead, true, false);
  npc->position = {130, 0, 100};
  kill(npc);
  clk.advance(std::chrono::seconds(60));
  advanceCorpseExpiry(*zone, now());
  ASSERT_FALSE(zone->characters.contains(dead));
  EXPECT_EQ(value("SELECT present FROM npcs WHERE id=?", dead), 0);

  clk.advance(std::chrono::seconds(30));
  advanceNPCRespawns(*zone, now());
  EXPECT_TRUE(zone->npcRespawns.empty());
  // The absent row was kept only for the respawn, so it goes as soon as its successor has been
  // stored.
  EXPECT_EQ(count("SELECT COUNT(*) FROM characters WHERE id=" + std::to_string(dead)), 0);
  ASSERT_TRUE(zone->characters.contains(1'000'010));
  EXPECT_EQ(zone->characters.at(1'000'010)->position, (vec3{130, 0, 100})) << "an immobile NPC stands where it died";
  EXPECT_FALSE(zone->savedNPCs->contains(dead));
  EXPECT_TRUE(zone->savedNPCs->contains(1'000'010));

  // A failed write (the old row gone by other means) keeps the entry queued.
  auto again = addPrey(1'000'007, true, false);
  kill(again);
  clk.advance(std::chrono::seconds(60));
  advanceCorpseExpiry(*zone, now());
  // With the character's row gone, the respawn has nothing left to replace and its write fails.
  ASSERT_FALSE(db->exec("DELETE FROM characters WHERE id=?", 1'000'007u));
  clk.advance(std::chrono::seconds(30));
  advanceNPCRespawns(*zone, now());
  // An entry leaves the queue only after a successful write, so the respawn is not lost and can be
  // tried again.
  EXPECT_EQ(zone->npcRespawns.size(), 1u);
}

}  // namespace
}  // namespace qv::npctest
