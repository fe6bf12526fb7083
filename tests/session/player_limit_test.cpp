#include "session/player_limit.hpp"

#include "session/player_limit_client.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(PlayerLimit, CountsCharactersNotConnections) {
  playerLimit limit(1);
  worldClient first, second, other;
  EXPECT_FALSE(full(&limit, 0));
  EXPECT_TRUE(admit(&limit, 10, &first));
  // The limit is reached: a new character is refused, the admitted one is not.
  EXPECT_TRUE(full(&limit, 0));
  EXPECT_TRUE(full(&limit, 20));
  EXPECT_FALSE(full(&limit, 10));
  EXPECT_FALSE(admit(&limit, 20, &other));
  EXPECT_TRUE(admit(&limit, 10, &second));

  // One connection gone: the character still counts.
  release(&limit, 10, &first);
  EXPECT_FALSE(admit(&limit, 20, &other));
  // Both gone: the place is free again.
  release(&limit, 10, &second);
  EXPECT_TRUE(limit.clients.empty());
  EXPECT_FALSE(full(&limit, 0));
  EXPECT_TRUE(admit(&limit, 20, &other));
}

TEST(PlayerLimit, ReleasingWhatWasNeverAdmittedChangesNothing) {
  playerLimit limit(2);
  worldClient a, stranger;
  ASSERT_TRUE(admit(&limit, 1, &a));
  release(&limit, 2, &stranger);
  release(&limit, 1, &stranger);
  EXPECT_EQ(limit.clients.size(), 1u);
  EXPECT_EQ(limit.clients[1].size(), 1u);
}

TEST(PlayerLimit, WithoutALimitEverythingIsAdmitted) {
  std::shared_ptr<playerLimit> none;
  worldClient a;
  EXPECT_TRUE(admit(none, 1, &a));
  EXPECT_FALSE(full(none, 0));
  release(none, 1, &a);
}

}  // namespace
}  // namespace qv
