// The stationary clinic: 300 credits for up to 1,000 health and nano and the
// five-minute implant window, stored and read back before anything changes.
#include "item_rules/handlers.hpp"
#include "item_rules/inventory_messages.hpp"

#include "use_fixture.hpp"

namespace qv {
namespace {

constexpr std::uint32_t clinicTerminal = 3221226001;
constexpr std::uint32_t windowProgram = 157490;

struct stationaryClinicTest : useTest {
  void SetUp() override {
    useTest::SetUp();
    // The clinic lies 3 and 4 away on two axes from 100, 10, 100, which is a distance of exactly
    // 5.
    content.Clinics[clinicTerminal] = TerminalLocation{.Playfield = 950, .Position = {103, 10, 104}};
    // The requirement compares stat 61, the credits, with 299: a balance of 299 is refused and 300
    // passes.
    addRecord(43553, 51005, {{30, 9}}, {gear::actionSection({ItemAction{3, {{61, 299, 2}}}})});
    Item& program = content.ItemRecords.emplace_back();
    program.RecordType = 1040005;
    program.ID = windowProgram;
    // The map holds the record's address, so records should not be appended after this point if
    // the container moves its elements as it grows.
    content.NanosByID[windowProgram] = &program;
  }
  void giveCredits(std::uint32_t credits) {
    playerInventory inv;
    inv.LastID = 9;
    inv.Credits = credits;
    give(inv);
    // Set after give, on the live character. The two values differ, so a mix-up of health and nano
    // would show in the results.
    c->health = 1;
    c->nano = 2;
  }
  std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> stored() {
    std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t> out;
    // The placeholders are bound in the order they appear in the text, so the program id of the
    // subquery comes before the player. If no row matches, the tuple keeps its zeros.
    EXPECT_FALSE(db->forEach(
        "SELECT credits, health, nano, (SELECT count(*) FROM active_nanos WHERE character_id = id AND program_id = ?) "
        "FROM characters JOIN players USING(id) WHERE id = ?",
        [&](const statement& row) {
          return row.scan(std::get<0>(out), std::get<1>(out), std::get<2>(out), std::get<3>(out));
        },
        windowProgram, player));
    return out;
  }
};

TEST_F(stationaryClinicTest, ThreeHundredCreditsHealAndOpenTheWindow) {
  giveCredits(300);
  const statContent& t = *zone->statTables;
  // Healing adds up to 1,000 to the starting 1 and 2, giving 1001 and 1002 unless the character's
  // maximum is lower.
  const std::uint32_t health = std::min(1001u, maximumHealth(t, *c)), nano = std::min(1002u, maximumNano(t, *c));
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, clinicTerminal)));
  auto sent = received();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(status(sent[0]), useAccepted);
  // The window's 300 seconds appear here as 30000, a hundred units to the second.
  EXPECT_EQ(words(sent[1], 5), (std::vector<std::uint32_t>{177, 53019, windowProgram, player, 30000}));
  EXPECT_EQ(word(sent[2], 0), health);  // the health snapshot
  EXPECT_EQ(words(sent[3], 2), (std::vector<std::uint32_t>{214, nano}));
  // The new balance is sent as stat 61: 300 - 300 = 0.
  EXPECT_EQ(words(sent[4], 2), (std::vector<std::uint32_t>{61, 0}));
  EXPECT_EQ(typeOf(sent[5]), feedbackMessage);
  EXPECT_EQ(word(sent[5], 0), 71u);
  EXPECT_EQ(c->inventory->Credits, 0u);
  EXPECT_EQ(std::pair(c->health, c->nano), std::pair(health, nano));
  EXPECT_EQ(c->savedVitals.Health, health);
  ASSERT_EQ(c->activeNanos.size(), 1u);
  // The exact comparison needs now() to give the same time here as during the use.
  EXPECT_EQ(c->activeNanos[0].expiresAt, now() + std::chrono::seconds(300));
  EXPECT_EQ(stored(), std::tuple(0u, health, nano, 1u));
}

TEST_F(stationaryClinicTest, TheWindowIsRenewedNotAdded) {
  giveCredits(1000);
  c->activeNanos = {activeNano{.program = windowProgram,
                               .caster = 99,
                               .remaining = std::chrono::seconds(20),
                               .expiresAt = now() + std::chrono::seconds(20)}};
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, clinicTerminal)));
  ASSERT_EQ(c->activeNanos.size(), 1u);
  // The old entry is overwritten as a whole: the caster changes from 99 to the player, and the
  // time becomes 300 seconds, not 20 + 300.
  EXPECT_EQ(c->activeNanos[0].caster, player);
  EXPECT_EQ(c->activeNanos[0].remaining, std::chrono::seconds(300));
  EXPECT_EQ(c->inventory->Credits, 700u);
}

TEST_F(stationaryClinicTest, RefusalsChangeNothing) {
  giveCredits(299);
  // Below the price: the refusal is the reply alone.
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, clinicTerminal)));
  auto sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(status(sent[0]), useRefused);
  // Data whose permit asks nothing of the balance still cannot make it wrap.
  for (Item& record : content.ItemRecords)
    if (record.ID == 43553) record.Sections.clear();
  // The permit is gone, so the balance itself has to stop this use: 299 - 300 in an unsigned
  // 32-bit value would become 4294967295.
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, clinicTerminal)));
  sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(status(sent[0]), useRefused);
  // With the price but 5.01 m away: refused alone.
  c->inventory->Credits = 300;
  // With 300 credits and no permit left, distance is the one thing that can refuse this use. Just
  // one axis differs, so the distance is 5.01.
  c->position = {103, 10, 104 - 5.01f};
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, clinicTerminal)));
  sent = received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(status(sent[0]), useRefused);
  // A classic client is not answered.
  c->position = {100, 10, 100};
  // The character is back in reach and can pay, so the silence comes from the client type alone.
  client->target = false;
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, clinicTerminal)));
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(std::pair(c->health, c->nano), std::pair(1u, 2u));
  EXPECT_TRUE(c->activeNanos.empty());
  // The 300 credits were set in memory only, so the database still holds the 299 given at the
  // start.
  EXPECT_EQ(std::get<0>(stored()), 299u);
  EXPECT_EQ(std::get<3>(stored()), 0u);
}

TEST_F(stationaryClinicTest, AFailedWriteAnswersNothingAndChangesNothing) {
  giveCredits(300);
  // With the writer stopped the save fails, and the handler returns an error, unlike a refusal.
  // Credits, vitals and the window must therefore change in memory only after the write has
  // succeeded.
  world.writer.stop();
  EXPECT_TRUE(handleTerminalUse(*zone, client, use(51005, clinicTerminal)));
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(c->inventory->Credits, 300u);
  EXPECT_EQ(std::pair(c->health, c->nano), std::pair(1u, 2u));
  EXPECT_TRUE(c->activeNanos.empty());
}

}  // namespace
}  // namespace qv
