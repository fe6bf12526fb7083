// The owner road over a running world: each key reaches the task that owns
// it, nobody is a world operation on a temporary zone, and ownership that
// keeps moving ends at the cap.
#include "world/owner_road.hpp"

#include "runtime_fixture.hpp"
#include "zone_fn.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace qv {
namespace {

class OwnerRoad : public worldRuntimeTest {
 protected:
  // A road whose command answers with the playfield of the zone it runs in
  // and the holder the road found.
  ownerAnswer ask(ownerKey key, int attempts = 0) {
    ownerAsk a{.command =
                   [this](const ownerPlace& place) {
                     return std::make_shared<zoneFn>([this, place](server& zone) -> error {
                       ++runs;
                       ran = {zone.playfield, place.holder};
                       return {};
                     });
                   },
               .attempts = attempts};
    return reachOwner(*rt, key, std::move(a));
  }

  struct where {
    std::uint32_t playfield = 0;
    ownerKey holder;
  } ran;
  std::atomic<int> runs{0};
};

TEST_F(OwnerRoad, EachKeyReachesTheTaskThatOwnsIt) {
  add(7, 4001);
  add(8, 4002);
  start();
  struct row {
    ownerKey key;
    bool owned;
    std::uint32_t playfield;
  };
  const std::vector<row> rows = {
      {ownerKey::character(7), true, 4001},
      {ownerKey::character(8), true, 4002},
      {ownerKey::playfield(4002), true, 4002},
      // Nobody: a world operation on a temporary zone of no playfield.
      {ownerKey::nobody(), true, 0},
      {ownerKey::character(9), false, 0},
      {ownerKey::playfield(4999), false, 0},
  };
  for (const row& r : rows) {
    runs = 0;
    ran = {};
    const ownerAnswer answer = ask(r.key);
    const std::string name = fmt::format("{} {}", static_cast<int>(r.key.what), r.key.id);
    if (!r.owned) {
      EXPECT_EQ(answer.err, noOwner()) << name;
      EXPECT_EQ(runs, 0) << name;
      continue;
    }
    EXPECT_FALSE(answer.err) << name << ": " << answer.err.message();
    EXPECT_EQ(runs, 1) << name;
    EXPECT_EQ(ran.playfield, r.playfield) << name;
    EXPECT_EQ(ran.holder, r.key) << name;
  }
  // Finding only: the zone, no command.
  auto found = findOwner(*rt, ownerKey::character(8));
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, zoneOf(8));

  rt->stop();
  EXPECT_EQ(ask(ownerKey::character(7)).err, closedConnection());
}

TEST_F(OwnerRoad, OwnershipThatKeepsMovingEndsAtTheCap) {
  add(7, 4001);
  start();
  const auto zone = zoneOf(7);
  ASSERT_TRUE(zone);
  // The zone drops the character without telling the directory, so the two
  // never agree: every attempt is refused where the route points.
  ASSERT_FALSE(run(*zone, [](server& z) -> error {
    z.characters.erase(7);
    return {};
  }));
  ownerRoad road(
      *rt, ownerKey::character(7),
      ownerAsk{
          .command = [](const ownerPlace&) { return std::make_shared<zoneFn>([](server&) -> error { return {}; }); },
          .attempts = 5});
  const ownerAnswer answer = reachOwner(road);
  EXPECT_TRUE(answer.gaveUp);
  EXPECT_EQ(answer.err, characterChangedZone());
  EXPECT_EQ(road.moves(), 5);
}

}  // namespace
}  // namespace qv
