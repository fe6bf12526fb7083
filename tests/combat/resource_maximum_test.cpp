// A changed maximum of health or nano: who is told, and with which bonuses.
#include "combat/nano_effects.hpp"

#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "support/test_zone.hpp"
#include "teams/teams.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct ResourceMaximumTest : ::testing::Test, testing::testZone {
  ResourceMaximumTest() {
    for (std::uint32_t id : {1u, 2u, 3u, 4u}) {
      addCharacter(id, id == 4 ? 200 : 100);
      connect(id);
    }
    addCharacter(5, 100);
    connect(5).ready = false;
    const teamRef team = std::make_shared<const playerTeam>(playerTeam{.id = 8, .leader = 1, .members = {1, 2, 4}});
    player(1).team = team;
    player(2).team = team;
    player(4).team = team;
    for (std::uint32_t id : {2u, 3u, 4u, 5u}) client(id).players.insert(1);
    client(2).absorbedBonuses[1] = {.health = 40, .nano = 15};
  }
  std::map<std::uint32_t, std::size_t> seen;
  // The (stat, value) each client was newly sent about character 1.
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> told(combatOutbox& outbox) {
    sendCombatUpdates(*zone, outbox);
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::uint32_t id : {1u, 2u, 3u, 4u, 5u}) {
      const auto all = received(id);
      for (std::size_t i = seen[id]; i < all.size(); ++i) {
        const auto& p = all[i];
        EXPECT_EQ(getU32(p, messageTypeOffset), characterStatMessage);
        EXPECT_EQ(getU32(p, identityInstanceOffset), 1u);
        out[id] = {getU32(p, messageHeaderSize), getU32(p, messageHeaderSize + 4)};
      }
      seen[id] = all.size();
    }
    return out;
  }
};

TEST_F(ResourceMaximumTest, HealthReachesEveryoneInViewAndNanoOnlyTheTeam) {
  combatOutbox outbox;
  queueResourceMaximum(*zone, outbox, player(1), 1, 500);
  // The character itself, the mate (with the bonus it was shown) and the
  // stranger in view; not the mate in another playfield nor the client that
  // is not ready.
  EXPECT_EQ(told(outbox), (std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>{
                              {1, {1, 500}}, {2, {1, 540}}, {3, {1, 500}}}));
  queueResourceMaximum(*zone, outbox, player(1), 221, 300);
  EXPECT_EQ(told(outbox),
            (std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>{{1, {221, 300}}, {2, {221, 315}}}));
}

}  // namespace
}  // namespace qv
