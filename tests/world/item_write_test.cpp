// The item write transaction, its read-back checks, validation of the item
// store, and the commit: the zone changes only after the write committed.
#include "world/item_commit.hpp"
#include "world/item_write.hpp"

#include "item_fixture.hpp"
#include "missions/mission_store.hpp"
#include "simulation/world_directory.hpp"
#include "world/world_runtime.hpp"
#include "protocol/identity_types.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <tuple>

namespace qv {
namespace {

using namespace std::chrono_literals;

// Checks that an item write reaches the database and the zone together or not at all.
// commitInventory takes a store from the zone, lets the test edit it, writes it, and installs the
// new inventory last. Where a write must fail, snapshot captures the zone and dump the tables, to
// be compared before and after. The read-back test plants a trigger that alters a row during the
// transaction, while the validation test calls validate directly on broken copies of a valid
// store. Several tests build on their own earlier commits, so the order of their steps matters.
constexpr std::uint32_t doorTemplate = 600;

// The tests give a mission the same id as its first key, so missionKey(11, 66) goes with
// mission(11). A further key for the same mission needs an explicit binding through
// copiedMissionKey.
ownedItem missionKey(std::uint32_t id, std::uint32_t slot) {
  return {.ID = id,
          .Type = missionKeyIdentity,
          .Template = missionKeyTemplate,
          .Quality = 1,
          .Slot = slot,
          .Count = 1,
          .Ammo = 0};
}

// What an item write may change in the zone, compared whole.
struct zoneItems {
  std::map<std::uint32_t, itemRecord> items;
  std::map<std::uint32_t, worldItem> worldItems;
  std::set<std::uint32_t> depletedResources;
  std::map<std::uint32_t, itemPlacement> placements;
  // Being optional, this also tells a zone without any saved-NPC map from one whose map is empty.
  std::optional<std::map<std::uint32_t, savedNPC>> savedNPCs;
  std::set<std::uint32_t> activeNPCs;
  // Holds id, world, objective, completed flag and number of doors. The zone keeps missions by
  // pointer, so copying the pointers would hide a change made to the mission itself; copied values
  // reveal it.
  std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, bool, std::size_t>> missions;
  // Only the ids are kept, so this shows a character joining or leaving but not a change to one
  // that stays.
  std::set<std::uint32_t> characters;
  std::uint32_t nextItem = 0, nextNPC = 0;
  bool operator==(const zoneItems&) const = default;
};

// Adds the commit helper, the two captures and builders for NPCs and missions to the shared item
// fixture. An error that tests true means failure, so ASSERT_FALSE around a commit means it must
// succeed.
class ItemWriteTest : public itemTest {
 protected:
  void SetUp() override {
    // The override replaces the base set-up, so it has to be called explicitly, and first, because
    // the mission key template is added on top of what it prepares.
    itemTest::SetUp();
    addTemplate(missionKeyTemplate, missionKeyIdentity, 0);
  }

  // Commits `inv` as the player's new inventory, the store edited by `edit`;
  // installs the inventory once the write succeeded, as a feature does.
  error commitInventory(character& c, const playerInventory& inv, const std::function<void(itemStore&)>& edit = {}) {
    // The store is taken against the inventory the caller wants, while the character still holds
    // the old one. The edit then runs on the finished store, so it can add what an inventory
    // cannot express, such as missions or spawned NPCs.
    auto store = itemStoreOf(*zone, c, inv);
    if (!store) return store.error();
    if (edit) edit(*store);
    if (auto err = writeItemStore(*zone, *store)) return err;
    // Reached only when the write succeeded. After any failure the character keeps its old
    // inventory, which the tests below rely on when they check it or try again.
    c.inventory = box<playerInventory>::of(inv);
    return {};
  }

  zoneItems snapshot() const {
    zoneItems z{zone->items,
                zone->worldItems,
                zone->depletedResources,
                zone->itemPlacements,
                zone->savedNPCs,
                zone->activeNPCs,
                {},
                {},
                zone->nextItem,
                zone->nextNPC};
    // Missions are read from the expiry list, so a mission shows up here only once it has been put
    // on that list.
    for (const auto& m : zone->missionExpiry)
      z.missions.emplace_back(m->id, m->world, m->objective, m->completed, m->doors.size());
    for (const auto& [id, c] : zone->characters) z.characters.insert(id);
    return z;
  }

  // Every row of the tables an item write touches, as text.
  std::string dump() {
    std::string out;
    for (const char* table : {"world", "characters", "players", "learned_nanos", "items", "item_locations",
                              "resource_depletions", "missions", "mission_keys", "mission_doors", "mission_encounters",
                              "npcs", "pets", "active_nanos", "skill_locks"}) {
      out += fmt::format("{}:\n", table);
      // NULL is spelled out so that it differs from an empty text. The callback answers an empty
      // error after each row, which lets the iteration go on.
      EXPECT_FALSE(db->forEach(fmt::format("SELECT * FROM {} ORDER BY 1", table), [&](const statement& row) {
        for (int i = 0; i < row.columnCount(); ++i) out += (row.isNull(i) ? "NULL" : row.text(i)) + "|";
        out += "\n";
        return error();
      }));
    }
    return out;
  }

  std::uint32_t slotOf(std::uint32_t item) {
    // The answer has two layers, one for the query and one for the value, and both are checked
    // before it is read. If either is absent the test fails and the function answers 0, as ASSERT
    // cannot be used in a function that returns a value.
    auto slot = db->queryValue<std::uint32_t>("SELECT slot FROM item_locations WHERE item_id = ?", item);
    EXPECT_TRUE(slot && *slot) << item;
    return slot && *slot ? **slot : 0;
  }

  // An NPC the write spawns (not yet in the zone).
  std::shared_ptr<character> spawnedNPC(std::uint32_t id, bool pet) {
    auto c = std::make_shared<character>();
    c->id = id;
    c->npc = true;
    c->name = "Spawn " + std::to_string(id);
    c->playfield = 950;
    c->position = {10, 0, 10};
    c->rotation = {0, 0, 0, 1};
    c->appearance = 1 << 4;
    c->level = 10;
    c->profession = 1;
    c->health = 100;
    c->motion = box<npcMotion>::of(npcMotion{.roaming = false, .home = c->position, .destination = c->position});
    // The pet's owner is 7, the id these tests give their player.
    if (pet) c->pet = box<ownedPet>::of(ownedPet{.owner = 7, .program = 4242, .expiresAt = now() + 1h});
    return c;
  }

  // The mission has no world yet and its door has id 0. The write allocates both and fills them
  // into this same object, so an object that has been through a write is no longer a fresh
  // mission.
  acceptedMission mission(std::uint32_t id) {
    acceptedMission m;
    m.id = id;
    m.owner = 7;
    m.offer.seed = 99;
    m.offer.booth = 3;
    m.offer.definition.Description = "Recover the ledger";
    m.offer.definition.Playfield = 950;
    m.offer.definition.Position = {5, 0, 5};
    m.expiresAt = now() + 48h;
    m.layout = {1, 2, 3, 4};
    m.doors = {missionDoor{.id = 0, .passage = 1, .templateID = doorTemplate}};
    return m;
  }
};

TEST_F(ItemWriteTest, AnEmptyWriteMarksTheWorldsNPCsInitialized) {
  EXPECT_EQ(count("SELECT npcs_initialized FROM world"), 0);
  const character nobody;
  // A character with no id and an empty inventory gives a write without any item changes, so the
  // flag must come from the write as such.
  auto store = itemStoreOf(*zone, nobody, playerInventory{});
  ASSERT_TRUE(store) << store.error();
  ASSERT_FALSE(writeItemStore(*zone, *store));
  EXPECT_EQ(count("SELECT npcs_initialized FROM world"), 1);
}

TEST_F(ItemWriteTest, MovesSwapsAndSplitsKeepEverySlotUnique) {
  auto player = addPlayer(7, playerInventory{});
  playerInventory inv = sample();
  inv.Items.push_back(plain(5, 65));
  // The container's labels as a feature may leave them: only the one in use.
  ASSERT_FALSE(commitInventory(*player, inv, [](itemStore& s) { s.Items.at(1).Slots = {{"slot_5", 2}}; }));
  // Item 5 adds one placement to the four of the sample. Items inside the backpack have a row of
  // their own and count as well.
  EXPECT_EQ(count("SELECT count(*) FROM item_locations"), 5);
  EXPECT_EQ(count("SELECT credits FROM players WHERE id = 7"), 250);
  EXPECT_EQ(zone->items.at(1).Slots.size(), 21u) << "written with all 21 labels";
  EXPECT_EQ(zone->items.at(1).Slots.at("slot_5"), std::optional<std::uint32_t>(2));

  // The backpack and item 5 trade their slots.
  inv.Items = {backpack(1, 65), plain(3, 1), plain(5, 64)};
  ASSERT_FALSE(commitInventory(*player, inv));
  EXPECT_EQ(slotOf(1), 65u);
  EXPECT_EQ(slotOf(5), 64u);
  EXPECT_EQ(zone->itemPlacements.at(1).Slot, 65u);

  // Two of the stack leave the backpack as a new stack.
  inv.LastID = 11;
  inv.Containers[1] = {stack(2, 4, 3)};
  inv.Items.push_back(stack(11, 66, 2));
  ASSERT_FALSE(commitInventory(*player, inv));
  EXPECT_EQ(count("SELECT count FROM items WHERE id = 2"), 3);
  EXPECT_EQ(count("SELECT count FROM items WHERE id = 11"), 2);
  EXPECT_EQ(slotOf(11), 66u);
  EXPECT_EQ(count("SELECT last_item_id FROM world"), 11);

  // An emptied learned-nano list and a dropped item.
  inv.Items.pop_back();
  // LastID stays at 11 although item 11 is going away, so its id is not handed out a second time.
  inv.LastID = 11;
  ASSERT_FALSE(commitInventory(*player, inv));
  EXPECT_EQ(count("SELECT count(*) FROM items WHERE id = 11"), 0);
  EXPECT_FALSE(zone->items.contains(11));
  EXPECT_EQ(count("SELECT count(*) FROM learned_nanos"), 0);
}

TEST_F(ItemWriteTest, APlacementChangedBehindTheZonesBackFailsAndChangesNothing) {
  auto player = addPlayer(7, playerInventory{});
  ASSERT_FALSE(commitInventory(*player, sample()));
  // Only the database row moves to slot 70; the zone still believes item 3 is at slot 1. The write
  // removes a placement by its expected old values, so it matches no row and fails instead of
  // overwriting the change.
  ASSERT_FALSE(db->exec("UPDATE item_locations SET slot = 70 WHERE item_id = 3"));
  const std::string stored = dump();
  const zoneItems before = snapshot();

  playerInventory moved = sample();
  moved.Items[1].Slot = 2;
  // New item 6 gives the write something to add besides the move, so the comparison also proves
  // that no part of it stays behind.
  moved.Items.push_back(plain(6, 66));
  error err = commitInventory(*player, moved);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("remove item 3 expected placement: ")) << err;
  EXPECT_TRUE(is(err, noRows()));
  EXPECT_EQ(dump(), stored);
  EXPECT_TRUE(snapshot() == before);
  EXPECT_EQ(player->inventory->Items, sample().Items);

  // An added placement for an item that already has a row.
  ASSERT_FALSE(db->exec("UPDATE item_locations SET slot = 1 WHERE item_id = 3"));
  ASSERT_FALSE(db->exec("INSERT INTO items (id, type, template, quality, count) VALUES (6, 51022, 502, 1, 1)"));
  ASSERT_FALSE(db->exec("INSERT INTO item_locations (item_id, player_id, slot) VALUES (6, 7, 80)"));
  // The zone knows the item but has no placement for it, so the write tries to add one. The
  // existing row is at slot 80 and the new one at 66, so it is the item that is placed twice and
  // not the slot.
  zone->items[6] = recordItem(content, plain(6, 0), {});
  err = commitInventory(*player, moved);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("save item 6 placement: ")) << err;
  EXPECT_TRUE(is(err, constraintFailed()));
}

TEST_F(ItemWriteTest, ANewMissionGetsItsWorldDoorsAndEncounters) {
  auto player = addPlayer(7, playerInventory{});
  playerInventory inv = sample();
  inv.LastID = 11;
  inv.Items.push_back(missionKey(11, 66));
  // Kept as a shared pointer because the write fills in the world and door ids, which are read
  // back from this object below.
  auto accepted = std::make_shared<acceptedMission>(mission(11));
  // Both doors start with id 0, and the write must give each its own number, here 1 and 2.
  accepted->doors.push_back(missionDoor{.id = 0, .passage = 2, .templateID = doorTemplate});
  auto encounter = spawnedNPC(1'000'020, false);
  ASSERT_FALSE(commitInventory(*player, inv, [&](itemStore& s) {
    s.mission = accepted;
    s.spawnedNPCs = {encounter};
  }));
  EXPECT_EQ(accepted->world, 65'536u) << "the first private world of a fresh database";
  EXPECT_EQ(accepted->doors[0].id, 1u);
  EXPECT_EQ(accepted->doors[1].id, 2u);
  EXPECT_EQ(encounter->playfield, 65'536u);
  EXPECT_EQ(count("SELECT playfield FROM characters WHERE id = 1000020"), 65'536);
  EXPECT_EQ(count("SELECT level FROM mission_encounters WHERE npc_id = 1000020 AND mission_id = 11"), 10);
  EXPECT_EQ(count("SELECT mission_id FROM mission_keys WHERE item_id = 11"), 11);
  EXPECT_TRUE(zone->characters.contains(1'000'020)) << "without a world runtime the NPC joins this zone";
  // The counter goes to one past the id just used, so the next NPC cannot take 1000020 again.
  EXPECT_EQ(zone->nextNPC, 1'000'021u);
  ASSERT_TRUE(zone->savedNPCs && zone->savedNPCs->contains(1'000'020));
  EXPECT_EQ(zone->savedNPCs->at(1'000'020).State.Character.Position.Playfield, 65'536u);

  // Retiring it while its key still exists, or as another owner, is refused.
  error err = commitInventory(*player, inv,
                              [&](itemStore& s) { s.removedMission = std::make_shared<acceptedMission>(*accepted); });
  EXPECT_EQ(err.message(), "retired mission 11 retains bound keys");
  playerInventory keyless = inv;
  keyless.Items.pop_back();
  err = commitInventory(*player, keyless, [&](itemStore& s) {
    // Works on a copy, so that the accepted mission keeps owner 7. The stored row belongs to 7 as
    // well, so a removal in the name of 8 is refused.
    s.removedMission = std::make_shared<acceptedMission>(*accepted);
    s.removedMission->owner = 8;
  });
  EXPECT_TRUE(err.message().starts_with("remove mission 11: ")) << err;

  // A copied key for a completed mission is refused.
  ASSERT_FALSE(db->exec("UPDATE missions SET completed = 1 WHERE id = 11"));
  inv.LastID = 12;
  inv.Items.push_back(missionKey(12, 67));
  err = commitInventory(*player, inv, [](itemStore& s) { s.copiedMissionKey = missionKeyBinding{12, 11}; });
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("save copied mission key: ")) << err;
}

// In a zone of a running world a new mission's encounter goes to the
// mission's own zone, records the zone no longer places are dropped, and an
// updated mission reaches the world directory.
TEST_F(ItemWriteTest, InARunningWorldTheMissionGetsItsZoneAndUnplacedRecordsGo) {
  auto worldState = newZone(*zone, 0, wallTime{}, 0, wallTime{});
  auto made = newWorldRuntime(*worldState, {}, worldHooks{});
  ASSERT_TRUE(made) << made.error();
  // A failed ASSERT returns from the test at once, so stopping the runtime is left to a destructor
  // that runs on every way out. Declared before the player and missions, it is destroyed after
  // them.
  struct stopsLast {
    std::shared_ptr<worldRuntime> rt;
    ~stopsLast() { rt->stop(); }
  } running{*made};
  zone->world = running.rt;
  const auto lookup = [&](std::uint32_t id, std::uint32_t world) {
    missionLookup l{id, world, 0, {}};
    // The reply handle is copied before the request is moved into the channel; afterwards the
    // request can no longer be used. Waiting on the copy then gives the answer. Callers search by
    // mission id or by world and pass 0 for the other.
    auto answer = l.reply;
    EXPECT_FALSE(running.rt->missionLookups.send(std::move(l)));
    return answer.get();
  };

  auto player = addPlayer(7, playerInventory{});
  // An item that has left this zone: its record without a placement here.
  zone->items[30] = recordItem(content, plain(30, 70), {});
  zone->nextItem = 30;
  playerInventory inv = sample();
  inv.LastID = 11;
  inv.Items.push_back(missionKey(11, 66));
  auto accepted = std::make_shared<acceptedMission>(mission(11));
  auto encounter = spawnedNPC(1'000'020, false);
  ASSERT_FALSE(commitInventory(*player, inv, [&](itemStore& s) {
    s.mission = accepted;
    s.spawnedNPCs = {encounter};
  }));
  EXPECT_EQ(accepted->world, 65'536u);
  EXPECT_EQ(encounter->playfield, 65'536u);
  EXPECT_FALSE(zone->characters.contains(1'000'020)) << "the encounter is the mission zone's";
  // The counter of this zone advances even though the encounter went to another one, which keeps
  // the id from being used twice.
  EXPECT_EQ(zone->nextNPC, 1'000'021u);
  EXPECT_FALSE(zone->items.contains(30));
  EXPECT_TRUE(zone->items.contains(11));
  // Searching by world shows that the new mission was published under the world allocated for it.
  const auto installed = lookup(0, 65'536);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0].id, 11u);

  // The update is made on a copy with a new expiry, so finding the new time in the directory
  // proves that the commit published it.
  auto updated = std::make_shared<acceptedMission>(*accepted);
  updated->expiresAt = now() + 1h;
  const error updateErr = commitInventory(*player, inv, [&](itemStore& s) { s.updatedMission = updated; });
  ASSERT_FALSE(updateErr) << updateErr;
  const auto published = lookup(11, 0);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].expiresAt, now() + 1h);
}

TEST_F(ItemWriteTest, EveryReadBackCheckCatchesARowChangedBeforeCommit) {
  auto player = addPlayer(7, playerInventory{});
  playerInventory inv = sample();
  // Covers item 40, which is added to the store below. Cases that add another item raise it to 41.
  inv.LastID = 40;
  inv.Items.push_back(missionKey(11, 66));
  // The player's items, a pet, and an item lying at world resource 9.
  ASSERT_FALSE(commitInventory(*player, inv, [&](itemStore& s) {
    // The pet is also the NPC that the trigger of the retired mission case moves into the
    // mission's world.
    s.spawnedNPCs = {spawnedNPC(1'000'050, true)};
    s.Items[40] = recordItem(content, plain(40, 0), {});
    // This item is the one that the collected resource case later takes from resource 9.
    s.WorldItems[40] = worldItem{.mission = 0, .resource = 9, .position = {1, 2, 3}};
  }));
  auto accepted = std::make_shared<acceptedMission>(mission(11));
  ASSERT_FALSE(commitInventory(*player, inv, [&](itemStore& s) { s.mission = accepted; }));
  // The test itself puts the mission into the zone's expiry list and the player's missions. From
  // here on snapshot includes it, and the cases that update or retire mission 11 find it in place.
  zone->missionExpiry.push_back(accepted);
  player->missions.push_back(accepted);

  struct faultCase {
    const char* name;
    const char* trigger;                         // the body of an AFTER trigger: "<event> BEGIN ... END"
    std::function<void(playerInventory&)> held;  // the new inventory
    std::function<void(itemStore&)> edit;        // the rest of the store
    std::string want;                            // the message, or its start for wrapped errors
  };
  const auto keyAt67 = [](playerInventory& i) {
    i.LastID = 41;
    i.Items.push_back(missionKey(41, 67));
  };
  // Makes a new mission on each call, because the write fills ids into the object and every case
  // prepares its store twice. Mission 11 has already taken door 1, so the new mission's door is
  // number 2, as the expected message says.
  const auto newMission = [&](itemStore& s) { s.mission = std::make_shared<acceptedMission>(mission(41)); };
  const std::vector<faultCase> cases = {
      {"world counters",
       "UPDATE OF last_item_id ON world BEGIN UPDATE world SET last_item_id = 0; END",
       [](playerInventory& i) {
         // Raising LastID to 41 is what makes the write update the world's counter and so fires
         // the trigger. The trigger sets the counter to 0, and the read-back finds that instead of
         // 41.
         i.LastID = 41;
         i.Items.push_back(plain(41, 67));
       },
       {},
       "world inventory allocation was not saved: "},
      {"mission world", "INSERT ON missions BEGIN UPDATE world SET last_playfield_id = last_playfield_id + 1; END",
       keyAt67, newMission, "mission world allocation was not saved: "},
      {"mission reward selection",
       "INSERT ON missions BEGIN UPDATE missions SET reward_quality = 5 WHERE id = NEW.id; END", keyAt67, newMission,
       "mission objective or item reward selection was not saved: "},
      {"updated mission",
       "UPDATE OF objective_id ON missions BEGIN UPDATE missions SET reward_item = 9 WHERE id = NEW.id; END",
       {},
       [&](itemStore& s) {
         // The copy changes only the objective, which fires the trigger. The trigger alters the
         // reward item, so the check must cover columns the test did not change.
         s.updatedMission = std::make_shared<acceptedMission>(*accepted);
         s.updatedMission->objective = 40;
       },
       "mission update was not saved: "},
      {"vital update",
       "UPDATE OF health ON characters BEGIN UPDATE characters SET nano = nano + 1 WHERE id = NEW.id; END",
       {},
       [&](itemStore& s) {
         // Setting health to 5 fires the trigger, which then raises nano by one, so comparing
         // health alone would miss the fault.
         playerVitals v;
         v.Health = 5;
         s.vitalUpdate = playerVitalUpdate{7, v};
       },
       "player 7 resources were not saved: "},
      {"spawned NPC",
       "INSERT ON npcs BEGIN UPDATE npcs SET home_x = home_x + 1 WHERE id = NEW.id; END",
       {},
       [&](itemStore& s) { s.spawnedNPCs = {spawnedNPC(1'000'051, true)}; },
       "spawned NPC 1000051 state changed before commit"},
      {"mission doors", "INSERT ON mission_doors BEGIN UPDATE mission_doors SET template = 1 WHERE id = NEW.id; END",
       keyAt67, newMission, "mission door 2 changed before commit"},
      {"retired mission",
       "DELETE ON missions BEGIN UPDATE characters SET playfield = OLD.world_id WHERE id = 1000050; END",
       [](playerInventory& i) { std::erase_if(i.Items, [](const ownedItem& item) { return item.ID == 11; }); },
       [&](itemStore& s) { s.removedMission = std::make_shared<acceptedMission>(*accepted); },
       "retired mission 11 retains its assignment, NPCs or doors"},
      {"collected resource",
       "INSERT ON resource_depletions BEGIN UPDATE item_locations SET slot = 70 WHERE item_id = 40; END",
       [](playerInventory& i) { i.Items.push_back(plain(40, 68)); },
       [](itemStore& s) {
         // The store moves item 40 from the world to slot 68 and records the depletion. The
         // trigger shifts its placement to slot 70, so the item stays with the player but not
         // where the write put it.
         s.WorldItems.erase(40);
         s.DepletedResources[9] = true;
       },
       "collected resource 9 ownership was not saved: "},
      {"copied key", "INSERT ON mission_keys BEGIN UPDATE items SET quality = 2 WHERE id = NEW.item_id; END", keyAt67,
       [](itemStore& s) {
         // Key 41 is bound to the existing mission 11. The trigger raises the quality of the key's
         // item from 1 to 2, so the binding itself is right and the item behind it is wrong.
         s.copiedMissionKey = missionKeyBinding{41, 11};
       },
       "copied mission key was not saved: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds inventory and store afresh from the player's current state, so the run with the fault
    // does not start from objects that the run without it has already filled in.
    const auto prepared = [&] {
      playerInventory changed = *player->inventory;
      if (c.held) c.held(changed);
      auto store = itemStoreOf(*zone, *player, changed);
      EXPECT_TRUE(store) << store.error();
      if (c.edit) c.edit(*store);
      return std::pair{changed, *store};
    };
    // Without the fault the same write passes (and is rolled back here).
    {
      // Shows that the write is sound by itself, so a failure below must come from the trigger. It
      // persists in a transaction of its own and rolls back, leaving the tables as they were for
      // the second run.
      auto [changed, store] = prepared();
      auto w = prepareItemWrite(*zone, store);
      ASSERT_TRUE(w) << w.error();
      auto tx = db->begin();
      ASSERT_TRUE(tx) << tx.error();
      EXPECT_FALSE(w->persist(*tx));
      ASSERT_FALSE(tx->rollback());
    }
    // Both captures are taken after the rollback and before the trigger exists, so they describe
    // the state that the failed write must leave.
    const std::string stored = dump();
    const zoneItems before = snapshot();
    ASSERT_FALSE(db->exec(fmt::format("CREATE TRIGGER fault AFTER {}", c.trigger)));
    auto [changed, store] = prepared();
    error err = writeItemStore(*zone, store);
    // Dropped before the checks, so that the next case can create its own trigger under the same
    // name.
    ASSERT_FALSE(db->exec("DROP TRIGGER fault"));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.want)) << err;
    EXPECT_EQ(dump(), stored);
    EXPECT_TRUE(snapshot() == before);
  }
}

TEST_F(ItemWriteTest, ValidationRefusesEveryBrokenInvariant) {
  auto loaded = addPlayer(7, sample());
  // A player the store leaves as it is: a backpack (11) holding 12, a plain
  // item carried (13) and one in the bank (14).
  playerInventory left;
  // Room for ids 11 to 14. The edits below reach for these items one by one: carried, banked, and
  // inside a container.
  left.LastID = 20;
  left.Items = {backpack(11, 65), plain(13, 66)};
  left.Containers[11] = {plain(12, 0)};
  left.Bank = {plain(14, 0)};
  addPlayer(8, left);
  auto base = itemStoreOf(*zone, *loaded, sample());
  ASSERT_TRUE(base) << base.error();
  // Player 8 is unchanged and so absent from the store. Validation must still count what this
  // player holds, or an item could be given to two players without anyone noticing.
  ASSERT_FALSE(base->Players.contains(8));
  // Leaves room for the ids the cases add, up to 46. Two cases lower it on purpose, to 13 and to
  // 39.
  base->LastID = 50;
  base->Items[40] = recordItem(content, plain(40, 0), {});
  base->WorldItems[40] = worldItem{.mission = 0, .resource = 9, .position = {1, 2, 3}};
  // The unedited store has to pass, so that each error below can only come from its own edit.
  ASSERT_FALSE(validate(content, *base));

  const float inf = std::numeric_limits<float>::infinity();
  struct validationCase {
    const char* name;
    std::function<void(itemStore&)> edit;
    std::string want;
  };
  const std::vector<validationCase> cases = {
      {"a depletion set false", [](itemStore& s) { s.DepletedResources[12] = false; }, "invalid resource depletion 12"},
      {"a world item nowhere", [](itemStore& s) { s.WorldItems[40].resource = 0; }, "invalid world item 40 placement"},
      {"a world item in two places", [](itemStore& s) { s.WorldItems[40].mission = 3; },
       "invalid world item 40 placement"},
      {"a world item without a record", [](itemStore& s) { s.Items.erase(40); }, "invalid world item 40 placement"},
      {"a world item on a depleted resource", [](itemStore& s) { s.DepletedResources[9] = true; },
       "invalid world item 40 placement"},
      {"a world item at infinity", [&](itemStore& s) { s.WorldItems[40].position[1] = inf; },
       "invalid world item 40 position"},
      {"two loot items in one corpse slot",
       [](itemStore& s) {
         // Both items sit at slot 0 of the same corpse. The ids differ, so the slot is what
         // clashes, and the message names the second item.
         s.Items[21] = s.Items[22] = s.Items.at(40);
         s.Corpses[1'000'000] = {plain(21, 0), plain(22, 0)};
       },
       "corpse item 22 is assigned more than once"},
      {"an item both in the world and held", [](itemStore& s) { s.Players.at(7).Slots["inventory_slot_9"] = 40; },
       "item 40 is assigned more than once"},
      {"a malformed player label", [](itemStore& s) { s.Players.at(7).Slots["inventory_slot_31"] = 3; },
       "player 7: unknown character slot \"inventory_slot_31\""},
      {"an item a player the store leaves carries",
       [](itemStore& s) { s.Players.at(7).Slots["inventory_slot_9"] = 13; }, "item 13 is assigned more than once"},
      {"a banked item of a player the store leaves, also in the world",
       [](itemStore& s) { s.WorldItems[14] = worldItem{.mission = 3, .resource = 0, .position = {}}; },
       "item 14 is assigned more than once"},
      {"the record of an item a player the store leaves carries dropped", [](itemStore& s) { s.Items.erase(13); },
       "player 8: slot inventory_slot_3 references unknown item 13"},
      {"an item in a container the store leaves, also carried",
       [](itemStore& s) { s.Players.at(7).Slots["inventory_slot_9"] = 12; },
       "item 12 is nested or assigned more than once"},
      // The container is left as it is; only what it holds changed.
      {"an item in a container the store leaves, made a container",
       [&](itemStore& s) {
         // Type and template now make item 12 a container, but its record has no labels. The case
         // after this one gives it a full set; both must be refused, because a container may not
         // lie inside another.
         s.Items.at(12).Type = backpack(12, 0).Type;
         s.Items.at(12).Template = backpackTemplate;
       },
       "item 12 is nested or assigned more than once"},
      {"an item in a container the store leaves, made a container with places",
       [&](itemStore& s) { s.Items.at(12) = recordItem(content, backpack(12, 0), {}); },
       "item 12 is nested or assigned more than once"},
      {"the record of an item in a container the store leaves dropped", [](itemStore& s) { s.Items.erase(12); },
       "slot slot_1 references unknown item 12"},
      {"an id above LastID in a record the store leaves", [](itemStore& s) { s.LastID = 13; },
       "invalid item instance 14"},
      {"a count of 0", [](itemStore& s) { s.Items.at(40).Count = 0; }, "invalid item instance 40"},
      {"an id above LastID", [](itemStore& s) { s.LastID = 39; }, "invalid item instance 40"},
      {"a plain item stacked", [](itemStore& s) { s.Items.at(40).Count = 2; }, "invalid item instance 40"},
      {"id 0", [](itemStore& s) { s.Items[0] = s.Items.at(40); }, "invalid item instance 0"},
      {"a plain item with labels", [](itemStore& s) { s.Items.at(40).Slots = emptyItemSlots(21); },
       "item 40 cannot contain slots"},
      {"a backpack inside a backpack",
       [&](itemStore& s) {
         // Backpack 46 lies in the world, so its own place is in order, and item 45 is only inside
         // it. The one broken rule is the nesting, and the message names the inner backpack.
         s.Items[45] = recordItem(content, backpack(45, 0), {});
         s.Items[46] = recordItem(content, backpack(46, 0), {});
         s.WorldItems[46] = worldItem{.mission = 3, .resource = 0, .position = {}};
         s.Items.at(46).Slots["slot_9"] = 45;
       },
       "item 45 is nested or assigned more than once"},
      {"an item both in a backpack and worn",
       [&](itemStore& s) {
         // Item 3 is worn by player 7 in the base store, so the label in backpack 46 gives it a
         // second place.
         s.Items[46] = recordItem(content, backpack(46, 0), {});
         s.WorldItems[46] = worldItem{.mission = 3, .resource = 0, .position = {}};
         s.Items.at(46).Slots["slot_9"] = 3;
       },
       "item 3 is nested or assigned more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a copy, so no edit carries over into the next one.
    itemStore s = *base;
    c.edit(s);
    error err = validate(content, s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
}

TEST_F(ItemWriteTest, WithoutAWriterNothingChanges) {
  auto player = addPlayer(7, playerInventory{});
  ASSERT_FALSE(commitInventory(*player, sample()));
  const zoneItems before = snapshot();
  // A default-made writer takes the place of the zone's own, and the write reports it as closed.
  zone->databaseWriter = databaseWriter();
  playerInventory moved = sample();
  // A real move, from slot 1 to 2, so there is a change the zone would show if it were updated
  // before the write had succeeded.
  moved.Items[1].Slot = 2;
  error err = commitInventory(*player, moved);
  EXPECT_TRUE(is(err, databaseWriterClosed())) << err;
  EXPECT_TRUE(snapshot() == before);
}

}  // namespace
}  // namespace qv
