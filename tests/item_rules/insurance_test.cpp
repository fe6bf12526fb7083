// The insurance terminals: scanners (insure and set the resurrection point,
// not while items wait for reclaim), reclaim terminals and the fixed
// teleporter, each answered with a use result.
#include "item_rules/handlers.hpp"
#include "protocol/message_types.hpp"
#include "stats/stats.hpp"

#include "insurance_fixture.hpp"

namespace qv {
namespace {

using wordList = std::vector<std::uint32_t>;
using insuranceTest = insuranceTerminalTest;

TEST_F(insuranceTest, AScannerInsuresOnlyWithNothingToReclaim) {
  give(playerInventory{});
  c->level = 3;
  c->experience = 100;

  // Six units away: 2. A repeat of a sequence: ignored.
  c->position = {100, 10, 110};
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, scanner, 5)));
  EXPECT_EQ(status(received().at(0)), useRefused);
  c->position = {100, 10, 100};
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, scanner, 5)));
  EXPECT_TRUE(received().empty());

  // A classic client: 2.
  client->target = false;
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, scanner, 6)));
  client->target = true;
  EXPECT_EQ(getU32(received().at(0), 36), useRefused) << "the classic layout: body at 36";

  // Served: the point and the insured experience (100 + the first two entries), stored.
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, scanner, 7)));
  auto sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(status(sent[0]), useAccepted);
  EXPECT_EQ(words(sent[1], 5), (wordList{79, 0, 0, 0, 3100}));
  EXPECT_EQ(c->resurrectionTerminal, scanner);
  EXPECT_EQ(c->insuredExperience, 3100u);
  std::int64_t stored = 0;
  ASSERT_FALSE(db->forEach("SELECT insured_experience FROM characters WHERE id = 7",
                           [&](const statement& r) -> error { return r.scan(stored); }));
  EXPECT_EQ(stored, 3100);

  // With items waiting for reclaim: 2, then the notice; the point stays.
  c->resurrectionTerminal = 0;
  c->inventory->Reclaim.push_back(reclaimItem{plain(9, 64), now()});
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, scanner, 8)));
  sent = received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(status(sent[0]), useRefused);
  EXPECT_EQ(typeOf(sent[1]), 0x50544D19u);
  EXPECT_EQ(word(sent[1], 0), 64u);
  EXPECT_EQ(c->resurrectionTerminal, 0u);

  // A reclaim terminal in reach is served; the teleporter away from 800 is not.
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51059, reclaimTerminal, 9)));
  EXPECT_EQ(status(received().at(0)), useAccepted);
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, 3221488416u, 10)));
  EXPECT_EQ(status(received().at(0)), useRefused);
}

TEST_F(insuranceTest, TheTeleporterSendsASkilledPlayerTo152) {
  constexpr std::uint32_t teleporter = 3221488416u;
  give(playerInventory{});
  c->playfield = 800;
  c->position = {636.4026f, 66.81002f, 728.8094f};
  const auto literacy = [&](std::uint16_t trained) {
    for (const trainedStat& s : trainingStats(c->stats))
      if (s.stat == 161) *s.value = trained;
  };
  // Without the skill, or while fighting: refused, and nobody moves.
  literacy(0);
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, teleporter, 20)));
  EXPECT_EQ(status(received().at(0)), useRefused);
  literacy(1000);
  c->fighting = 1'000'001;
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, teleporter, 21)));
  EXPECT_EQ(status(received().at(0)), useRefused);
  EXPECT_EQ(c->playfield, 800u);

  c->fighting = 0;
  ASSERT_FALSE(handleTerminalUse(*zone, client, use(51005, teleporter, 22)));
  const auto sent = received();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(status(sent[0]), useAccepted);
  EXPECT_TRUE(std::ranges::any_of(sent, [](const auto& p) { return typeOf(p) == teleportMessage; }));
  EXPECT_EQ(count("SELECT playfield FROM characters WHERE id = 7"), 152);
  EXPECT_EQ(count("SELECT CAST(position_x AS INTEGER) FROM characters WHERE id = 7"), 242);
}

}  // namespace
}  // namespace qv
