// Resource kits: the record pattern, amounts between a family's records, and
// a use on the selected player saved with its skill lock in one write.
#include "item_rules/handlers.hpp"
#include "item_rules/resource_kit.hpp"

#include "use_fixture.hpp"

#include <functional>

namespace qv {
namespace {

// 620 and 621 are the low and high records of one family. 622 has no family, so its amounts come
// from its own record.
constexpr std::uint32_t treatmentKit = 620, treatmentKitHigh = 621, firstAidKit = 622;
constexpr std::uint32_t target = 8;
constexpr std::uint32_t kitUsed = 0x35505644;

// Fills in the parts that the kit functions have in common, leaving the function, its target and
// its arguments to vary.
ItemFunction kitFunction(std::uint32_t id, std::uint32_t on, std::vector<ItemArgument> args) {
  ItemFunction f;
  f.ID = id;
  f.HeaderWords = {0, 4};
  f.TickCount = 1;
  f.Target = on;
  f.ArgumentHeader = 9;
  f.Arguments = std::move(args);
  return f;
}
ItemArgument num(std::int32_t v) {
  ItemArgument a;
  a.Integer = v;
  return a;
}
ItemArgument hex(std::string h) {
  ItemArgument a;
  a.BytesHex = std::move(h);
  return a;
}

// The kit sections: the checked skill, then each resource's range, the lock.
std::vector<ItemSection> kitSections(std::uint32_t skill, std::vector<std::array<std::int32_t, 3>> resources,
                                     std::int32_t seconds = 60) {
  // The checked skill is the second argument here and must equal the one in the lock function
  // below. A test case breaks exactly this match.
  ItemSection check;
  check.Type = 2;
  check.Subtype = 10;
  check.Functions = {kitFunction(53028, 1, {num(3), num(static_cast<std::int32_t>(skill)), hex("01000000")})};
  ItemSection effect;
  effect.Type = 2;
  effect.Subtype = 0;
  // Functions is optional, so it needs a value before anything can be appended.
  effect.Functions.emplace();
  for (auto [stat, low, high] : resources)
    effect.Functions->push_back(kitFunction(53002, 3, {num(stat), num(low), num(high), num(0)}));
  effect.Functions->push_back(
      kitFunction(53033, 3, {hex("09000000"), num(static_cast<std::int32_t>(skill)), num(seconds)}));
  return {check, effect};
}

// Adds a second player, the usual target of a kit, next to the user. Both clients know of each
// other and the user has the target selected, so a test that changes nothing else has a valid use.
struct kitTest : useTest {
  std::shared_ptr<testing::scriptedConn> targetConn;
  std::shared_ptr<worldClient> targetClient;
  std::shared_ptr<character> other;

  void SetUp() override {
    useTest::SetUp();
    addKit(treatmentKit, 124, {{27, 10, 20}}, 1);
    addKit(treatmentKitHigh, 124, {{27, 100, 200}}, 100);
    // Both records lead to the same family list, so a kit made from either template can find the
    // two records its quality lies between.
    content.ItemFamilies[treatmentKit] = content.ItemFamilies[treatmentKitHigh] = {treatmentKit, treatmentKitHigh};
    addKit(firstAidKit, 123, {{27, 10, 10}, {214, 5, 5}}, 1);

    // Starts as a copy of the user, so everything that identifies it, its position and its
    // inventory must be replaced before it is saved as a separate player.
    other = std::make_shared<character>(*c);
    other->id = target;
    other->name = "Patient";
    other->savedProfile.ID = target;
    other->position = {101, 10, 100};
    other->inventory = box<playerInventory>::of();
    zone->characters[target] = other;
    ASSERT_FALSE(saveInventory(*zone, *other, playerInventory{}));
    // Set low after the save so that a restore shows. With 10 to 20 added, the health ends between
    // 20 and 30.
    other->health = 10;
    other->nano = 1;
    targetConn = std::make_shared<testing::scriptedConn>(std::vector<std::vector<std::uint8_t>>{});
    targetClient = readyClient(target, targetConn, true);
    zone->clients[target] = targetClient;
    client->players.insert(target);
    targetClient->players.insert(player);
    client->selectedTarget = {characterIdentity, target};
  }

  void addKit(std::uint32_t id, std::uint32_t skill, std::vector<std::array<std::int32_t, 3>> resources,
              std::uint32_t quality) {
    // The order of these pairs matters: the pattern test spoils the first and the third by index.
    addRecord(id, 51005, {{30, 0x229}, {212, 5}, {371, skill == 123 ? 0u : 1u}, {287, 5}},
              kitSections(skill, std::move(resources)));
    content.ItemRecords.back().Quality = quality;
  }
  static ownedItem kit(std::uint32_t id, std::uint32_t templ, std::uint32_t slot, std::uint16_t count = 1,
                       std::uint32_t quality = 1) {
    return {.ID = id, .Type = 51005, .Template = templ, .Quality = quality, .Slot = slot, .Count = count, .Ammo = 0};
  }
  // Ordered by player, so the result can be compared with a fixed list.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> storedLocks() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    EXPECT_FALSE(db->forEach("SELECT player_id, skill FROM skill_locks ORDER BY player_id", [&](const statement& row) {
      std::uint32_t p = 0, s = 0;
      if (error err = row.scan(p, s)) return err;
      out.emplace_back(p, s);
      return error{};
    }));
    return out;
  }
  // Gives the first message of a type, with action 0 meaning whichever action. The result points
  // into the given vector and must not outlive it.
  const std::vector<std::uint8_t>* find(const std::vector<std::vector<std::uint8_t>>& sent, std::uint32_t type,
                                        std::uint32_t action = 0) {
    for (const auto& p : sent)
      if (typeOf(p) == type && (action == 0 || word(p, 0) == action)) return &p;
    return nullptr;
  }
};

TEST_F(kitTest, TheRecordPatternAndTheFamilyAmounts) {
  // The template stays the low one while the quality varies. 1 and 100 meet the two records
  // exactly, and 50 lies between them.
  const auto at = [&](std::uint32_t q) { return resourceKit(content, kit(1, treatmentKit, 64, 1, q)); };
  ASSERT_TRUE(at(1));
  EXPECT_EQ(std::pair(at(1)->healthMinimum, at(1)->healthMaximum), std::pair(10u, 20u));
  EXPECT_EQ(std::pair(at(100)->healthMinimum, at(100)->healthMaximum), std::pair(100u, 200u));
  // Halfway: 10 + 90 × 49 / 99 and 20 + 180 × 49 / 99, rounded half up.
  EXPECT_EQ(std::pair(at(50)->healthMinimum, at(50)->healthMaximum), std::pair(55u, 109u));
  EXPECT_EQ(at(50)->skill, 124u);
  EXPECT_EQ(at(50)->lockSeconds, 60u);
  // 101 is above the family's highest record, and the amounts are not carried on past it.
  EXPECT_FALSE(at(101));

  // Each row breaks one rule of the pattern in an otherwise valid record, so a failure names the
  // rule that is no longer checked.
  struct row {
    const char* name;
    std::function<void(Item&)> spoil;
  };
  const std::vector<row> rows{
      {"no nano effect on the high record while the low has one",
       [&](Item&) {
         // Changes the low record and leaves the high one it is handed alone. The fault is a
         // mismatch between the two, so it takes a quality that needs both to show it.
         Item& low = *const_cast<Item*>(content.item(treatmentKit));
         (*low.Sections[1].Functions)
             .insert(low.Sections[1].Functions->begin(), kitFunction(53002, 3, {num(214), num(1), num(2), num(0)}));
       }},
      {"a checked skill that is not the locked one",
       [](Item& r) { (*r.Sections[0].Functions)[0].Arguments[1] = num(123); }},
      {"Treatment without the selected-target stat", [](Item& r) { r.Stats.Pairs[2].Value = 0; }},
      {"health twice", [](Item& r) { r.Sections[1].Functions->push_back((*r.Sections[1].Functions)[0]); }},
      {"a section of another subtype", [](Item& r) { r.Sections[1].Subtype = 14; }},
      {"a requirement",
       [](Item& r) {
         (*r.Sections[1].Functions)[0].Requirements = {{54, 1, 2}};
       }},
      {"no Consume", [](Item& r) { r.Stats.Pairs[0].Value = 0x209; }},
  };
  for (const row& r : rows) {
    // Copies of both records are put back after the row, since the changes are made in the shared
    // content and would otherwise add up from row to row.
    const Item low = *content.item(treatmentKit), high = *content.item(treatmentKitHigh);
    r.spoil(*const_cast<Item*>(content.item(treatmentKitHigh)));
    // The choice hangs on the row's name: the family row is checked through quality 50 and the
    // others by decoding the high record alone. Renaming that row changes what is checked.
    if (std::string_view(r.name).starts_with("no nano")) {
      EXPECT_FALSE(at(50)) << r.name;
    } else {
      EXPECT_FALSE(decodeResourceKit(*content.item(treatmentKitHigh))) << r.name;
    }
    *const_cast<Item*>(content.item(treatmentKit)) = low;
    *const_cast<Item*>(content.item(treatmentKitHigh)) = high;
  }
}

TEST_F(kitTest, ATreatmentKitRestoresTheTargetAndLocksItsSkill) {
  playerInventory inv;
  inv.LastID = 9;
  // The treatment kit is second in the list but lies in slot 64, so the use must find it by slot.
  // Items.back() below is this kit.
  inv.Items = {kit(1, firstAidKit, 65), kit(2, treatmentKit, 64, 2)};
  give(inv);
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  auto sent = received();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(status(sent[0]), useAccepted);
  ASSERT_TRUE(find(sent, kitUsed));
  // The message gives the slot 16 lower, 64 as 48, and ends with the identity of the player
  // treated.
  EXPECT_EQ(words(*find(sent, kitUsed), 9),
            (std::vector<std::uint32_t>{treatmentKit, treatmentKit, 1, 1, 3, 104, 64 - 16, 50000, target}));
  EXPECT_FALSE(find(sent, characterActionMessage, 112));  // one of two used
  EXPECT_FALSE(find(sent, characterActionMessage, 170));  // the target's lock
  // Health was 10 and the kit restores 10 to 20, so any roll ends between 20 and 30.
  EXPECT_GE(other->health, 20u);
  EXPECT_LE(other->health, 30u);
  EXPECT_EQ(other->savedVitals.Health, other->health);
  EXPECT_EQ(c->inventory->Items.back().Count, 1);
  // The lock falls on the player treated and not on the user, in memory, in the database and in
  // the message that only the target gets.
  EXPECT_TRUE(other->skillLocks.contains(124));
  EXPECT_FALSE(c->skillLocks.contains(124));
  EXPECT_EQ(storedLocks(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{target, 124}}));
  auto toTarget = splitPackets(targetConn->written());
  ASSERT_TRUE(find(toTarget, characterActionMessage, 170));
  EXPECT_EQ(words(*find(toTarget, characterActionMessage, 170), 5), (std::vector<std::uint32_t>{170, 0, 0, 124, 60}));

  // The target's Treatment is locked: the second kit is refused.
  const std::uint32_t health = other->health;
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  sent = received();
  // A refusal is a single status message, with no kit message after it and no second restore.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(status(sent[0]), useRefused);
  EXPECT_EQ(other->health, health);
}

TEST_F(kitTest, AFirstAidKitLocksTheUserAndTheLastOneEmptiesItsSlot) {
  playerInventory inv;
  inv.LastID = 9;
  inv.Items = {kit(1, firstAidKit, 65)};
  give(inv);
  c->health = 1;
  c->nano = 0;
  // The user is also the target, so the restore, the lock and the messages all concern one player.
  client->selectedTarget = {characterIdentity, player};  // oneself
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 65)));
  auto sent = received();
  EXPECT_EQ(status(sent[0]), useAccepted);
  EXPECT_EQ(c->health, 11u);  // a range of 10 to 10
  // 0 + 5 = 5, unless the character's maximum is lower, in which case the restore stops there.
  EXPECT_EQ(c->nano, std::min(5u, maximumNano(*zone->statTables, *c)));
  std::vector<std::uint32_t> order;
  // Character actions are listed by their action code and other messages by type, so one search
  // covers both kinds and the order can be compared.
  for (const auto& p : sent) order.push_back(typeOf(p) == characterActionMessage ? word(p, 0) : typeOf(p));
  const auto used = std::ranges::find(order, kitUsed), emptied = std::ranges::find(order, 112u);
  // Needed before the comparison: if 112 were missing, its iterator would be the end and a found
  // kit message would still count as earlier.
  ASSERT_NE(emptied, order.end());
  EXPECT_LT(used, emptied);
  EXPECT_NE(std::ranges::find(order, 170u), order.end());
  EXPECT_TRUE(c->inventory->Items.empty());
  EXPECT_EQ(storedAt(1), "");
  EXPECT_EQ(storedLocks(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{player, 123}}));
}

TEST_F(kitTest, TargetsAKitCannotServe) {
  playerInventory inv;
  inv.LastID = 9;
  inv.Items = {kit(1, firstAidKit, 65, 5)};
  give(inv);
  // The NPC stands where the other player stands, so it is refused for what it is and not for its
  // distance.
  auto npc = addNPC(1000001, 950, {101, 10, 100});
  // The rows share one world, so undo must restore exactly what arrange changed. The checks after
  // the loop rely on it, too.
  struct row {
    const char* name;
    std::function<void()> arrange, undo;
  };
  const std::vector<row> rows{
      {"nothing selected", [&] { client->selectedTarget = {}; },
       [&] {
         client->selectedTarget = {characterIdentity, target};
       }},
      {"an NPC",
       [&] {
         client->selectedTarget = {characterIdentity, npc->id};
       },
       [&] {
         client->selectedTarget = {characterIdentity, target};
       }},
      {"a dead player", [&] { other->health = 0; }, [&] { other->health = 10; }},
      {"another playfield", [&] { other->playfield = 951; }, [&] { other->playfield = 950; }},
      {"a loading client", [&] { targetClient->loading = true; }, [&] { targetClient->loading = false; }},
      {"out of reach (5 m and two extents of 2 m)",
       [&] {
         // The reach adds up to 5 + 2 + 2 = 9 between the two positions, and this places the
         // target just past it.
         other->position = {109.5f, 10, 100};
       },
       [&] {
         other->position = {101, 10, 100};
       }},
  };
  for (const row& r : rows) {
    r.arrange();
    ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 65))) << r.name;
    auto sent = received();
    ASSERT_EQ(sent.size(), 1u) << r.name;
    EXPECT_EQ(status(sent[0]), useRefused) << r.name;
    r.undo();
  }
  // A kit worn below the inventory (reached directly).
  c->inventory->Items[0].Slot = 5;
  ASSERT_FALSE(useResourceKit(*zone, client, 0, use(104, 5), *resourceKit(content, kit(1, firstAidKit, 5))));
  EXPECT_EQ(status(received().at(0)), useRefused);
  // Covers all the rows at once: none of the refused uses restored health or stored a lock.
  EXPECT_EQ(other->health, 10u);
  EXPECT_TRUE(storedLocks().empty());
}

TEST_F(kitTest, AFailedSaveAnswersNothingAndChangesNothing) {
  playerInventory inv;
  inv.LastID = 9;
  inv.Items = {kit(1, treatmentKit, 64, 2)};
  give(inv);
  // With the writer stopped, the save of the use cannot succeed.
  world.writer.stop();
  EXPECT_TRUE(handleOwnedItemUse(*zone, client, use(104, 64)));
  // Not even a refusal is sent, because the handler returns the error instead. Health, count and
  // lock stay as they were, which shows that memory changes after the save and not before.
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(other->health, 10u);
  EXPECT_EQ(c->inventory->Items[0].Count, 2);
  EXPECT_FALSE(other->skillLocks.contains(124));
}

}  // namespace
}  // namespace qv
