// The portable clinic and the implant-change window: the target selection
// it reads, the rules that open the window (stored with the Treatment lock
// before either is taken), the answers, and the window's end in the
// item-effect step.
#include "combat/handlers.hpp"
#include "item_rules/handlers.hpp"
#include "item_rules/item_ticks.hpp"
#include "world/character_stats.hpp"

#include "use_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t clinicTemplate = 43552;
constexpr std::uint32_t selectionMessage = 0x2252445F;
constexpr std::uint32_t itemUsedMessage = 0x35505644;

ownedItem clinic(std::uint32_t id, std::uint32_t slot, std::uint32_t quality = 1) {
  return {.ID = id, .Type = 51005, .Template = clinicTemplate, .Quality = quality, .Slot = slot, .Count = 1, .Ammo = 0};
}

// Gives each test a clinic record and a character with Treatment 6, the lowest value that opens
// the window. The base SetUp has to run first, because setTreatment reads the zone and the
// character.
struct ClinicTest : useTest {
  void SetUp() override {
    useTest::SetUp();
    addRecord(clinicTemplate, 51005, {{54, 1}, {30, 9}});
    setTreatment(6);
  }
  std::vector<std::uint8_t> selection(std::uint32_t type, std::uint32_t instance, std::uint32_t kind = 0,
                                      std::uint32_t self = player) {
    // The vector starts zeroed, so the word at offset 12, which is not set here, is sent as 0.
    std::vector<std::uint8_t> m(28);
    putU32(m, 0, selectionMessage);
    putU32(m, 4, characterIdentity);
    putU32(m, 8, self);
    putU32(m, 16, type);
    putU32(m, 20, instance);
    putU32(m, 24, kind);
    return m;
  }
  // Trains Treatment so that its effective value is `value`.
  void setTreatment(std::int32_t value) {
    // Other stats also add to the effective value, so the trained part is only the difference. If
    // the character reaches 2 untrained, a value of 6 needs 4 trained points. The value cannot go
    // below the untrained one, which the first assertion guards, and the second confirms that one
    // trained point adds exactly one.
    const statContent& t = *zone->statTables;
    const auto effective = [&](std::uint16_t trained) {
      return effectiveSkill(t, *c, 124, trained, {0, 30, 0, 50, 20, 0});
    };
    const std::int32_t untrained = effective(0);
    ASSERT_LE(untrained, value);
    c->stats.NanoAiding.Treatment = static_cast<std::uint16_t>(value - untrained);
    ASSERT_EQ(effective(baseStats(t, *c).NanoAiding.Treatment), value);
  }
  std::int64_t storedLocks() { return count("SELECT count(*) FROM skill_locks WHERE player_id=7 AND skill=124"); }
};

TEST_F(ClinicTest, TheSelectionIsStoredOnlyFromItsOwnerWithAKnownKind) {
  // Handlers return an error that is true on failure, so ASSERT_FALSE means the message was
  // processed without one.
  ASSERT_FALSE(handleTargetSelection(*zone, client, selection(characterIdentity, player)));
  EXPECT_EQ(client->selectedTarget, (std::array<std::uint32_t, 2>{characterIdentity, player}));
  struct row {
    const char* name;
    std::vector<std::uint8_t> message;
  };
  // Neither message is an error: both are dropped without one, and the earlier selection stays.
  const std::vector<row> ignored{
      {"kind 3", selection(51005, 9, 3)},
      {"another sender", selection(51005, 9, 0, player + 1)},
  };
  for (const row& r : ignored) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(handleTargetSelection(*zone, client, r.message));
    EXPECT_EQ(client->selectedTarget, (std::array<std::uint32_t, 2>{characterIdentity, player}));
  }
  auto shorter = selection(1, 2);
  shorter.pop_back();
  EXPECT_TRUE(handleTargetSelection(*zone, client, shorter)) << "a selection is exactly 28 bytes";
  c->health = 0;
  ASSERT_FALSE(handleTargetSelection(*zone, client, selection(51005, 9, 2)));
  EXPECT_EQ(client->selectedTarget, (std::array<std::uint32_t, 2>{51005, 9})) << "the dead may select, unchecked";
  EXPECT_TRUE(received().empty()) << "a selection is never answered";
}

TEST_F(ClinicTest, TheClinicOpensTheWindowOnlyOnItsUserWithTreatmentAboveFive) {
  playerInventory inv;
  inv.LastID = 9;
  // Slot 64 holds the usable clinic, slot 65 one of quality 2, and the backpack in slot 66 another
  // usable one.
  inv.Items = {clinic(1, 64), clinic(2, 65, 2), backpack(3, 66)};
  inv.Containers[3] = {clinic(4, 0)};
  give(inv);
  const wallTime start = now();
  struct row {
    const char* name;
    std::function<void()> arrange;
    std::uint32_t kind, target;
  };
  // The rows build on each other and must keep their order. The Treatment row also selects the
  // user, the quality row raises Treatment back to 6, and the last row adds the lock. That way
  // each refusal from the third row on has only its named reason left.
  const std::vector<row> refused{
      {"nothing selected", [] {}, 104, 64},
      {"another character selected",
       [&] {
         client->selectedTarget = {characterIdentity, 99};
       },
       104, 64},
      {"Treatment exactly 5",
       [&] {
         client->selectedTarget = {characterIdentity, player};
         setTreatment(5);
       },
       104, 64},
      {"another quality", [&] { setTreatment(6); }, 104, 65},
      {"Treatment locked", [&] { c->skillLocks[124] = now() + 1s; }, 104, 64},
  };
  for (const row& r : refused) {
    SCOPED_TRACE(r.name);
    r.arrange();
    ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(r.kind, r.target)));
    const auto sent = received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(status(sent[0]), useRefused);
    // A default wallTime means that no window is open.
    EXPECT_EQ(c->implantChangesUntil, wallTime{});
    EXPECT_EQ(storedLocks(), 0);
  }
  // The last row set the lock in memory only, so erasing it here is enough to clear it.
  c->skillLocks.erase(124);

  // Treatment 6 from the inventory: stored, remembered and announced.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 64)));
  const auto sent = received();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(status(sent[0]), useAccepted);
  EXPECT_EQ(typeOf(sent[1]), itemUsedMessage);
  EXPECT_EQ(words(sent[1], 5), (std::vector<std::uint32_t>{clinicTemplate, clinicTemplate, 1, 1, 3}));
  EXPECT_EQ(words(sent[1], 9).at(7), characterIdentity);
  EXPECT_EQ(words(sent[1], 9).at(8), player);
  // The third message announces the lock: skill 124 for 600 seconds.
  EXPECT_EQ(words(sent[2], 5), (std::vector<std::uint32_t>{170, 0, 0, 124, 600}));
  // The window lasts 30 seconds but the lock 600, so the user cannot simply open one window after
  // another. The end of the window must agree in the live character, the saved profile and the
  // database row. The exact comparison works because the clock has not been advanced since start
  // was read.
  EXPECT_EQ(c->implantChangesUntil, start + 30s);
  EXPECT_EQ(c->savedProfile.ImplantChangesUntil, start + 30s);
  EXPECT_EQ(c->skillLocks.at(124), start + 600s);
  EXPECT_EQ(storedLocks(), 1);
  auto window = db->queryValue<std::string>("SELECT implant_changes_until FROM characters WHERE id=7");
  // The outer check is for the query itself, the inner one for a column that is not null.
  ASSERT_TRUE(window && *window);
  EXPECT_EQ(**window, formatDatabaseTime(start + 30s));
  EXPECT_EQ(c->inventory->Items.size(), 3u) << "the clinic is not used up";

  // From a backpack, once the lock has passed.
  clk.advance(601s);
  c->skillLocks.erase(124);
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(104, 66)));  // opens the backpack (handle 1)
  // Drains the answers to opening the backpack, so that the first message read next belongs to the
  // clinic.
  received();
  // An item inside an open container is addressed as handle × 65536 + slot, here handle 1 and slot
  // 0.
  ASSERT_FALSE(handleOwnedItemUse(*zone, client, use(107, 65536 + 0)));
  EXPECT_EQ(status(received().at(0)), useAccepted);
  EXPECT_EQ(c->implantChangesUntil, now() + 30s);
}

TEST_F(ClinicTest, AFailedStoreAnswersNothingAndChangesNothing) {
  playerInventory inv;
  inv.LastID = 9;
  inv.Items = {clinic(1, 64)};
  give(inv);
  // With the user selected and Treatment at 6 from SetUp, the use would be accepted, so the closed
  // writer is the only reason left for it to fail.
  client->selectedTarget = {characterIdentity, player};
  zone->databaseWriter = databaseWriter{};  // closed
  EXPECT_TRUE(handleOwnedItemUse(*zone, client, use(104, 64)));
  EXPECT_TRUE(received().empty());
  // Memory is changed only after the store succeeds. Setting it earlier would leave a window and a
  // lock that the database knows nothing about.
  EXPECT_EQ(c->implantChangesUntil, wallTime{});
  EXPECT_FALSE(c->skillLocks.contains(124));
}

TEST_F(ClinicTest, TheWindowClosesInTheFirstItemStepAtItsEndWithTheFeatures) {
  // Sets the end of the window directly, steps to one nanosecond before it and then exactly onto
  // it. This shows that the window is over at its end time, not just after it. The result is the
  // feature message sent on closing.
  const auto closing = [&](bool windowNano) {
    c->implantChangesUntil = now() + 30s;
    c->activeNanos.clear();
    // The nano runs for an hour, so it is still active when the window ends after 30 seconds.
    if (windowNano) c->activeNanos.push_back(activeNano{.program = 157490, .caster = player, .expiresAt = now() + 1h});
    clk.advance(30s - 1ns);
    advanceItemEffects(*zone, now());
    EXPECT_TRUE(received().empty()) << "still open";
    clk.advance(1ns);
    advanceItemEffects(*zone, now());
    EXPECT_EQ(c->implantChangesUntil, wallTime{});
    const auto sent = received();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? std::vector<std::uint32_t>{} : words(sent[0], 2);
  };
  EXPECT_EQ(closing(false), (std::vector<std::uint32_t>{224, 6}));
  // The value is sent whole, not as a difference: 6 without the nano and 22 with it.
  EXPECT_EQ(closing(true), (std::vector<std::uint32_t>{224, 6 + 16})) << "the window nano keeps the bit";
  advanceItemEffects(*zone, now());
  EXPECT_TRUE(received().empty()) << "a closed window is not closed again";
}

}  // namespace
}  // namespace qv
