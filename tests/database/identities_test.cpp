/*
 * Checks how ranges of ids are handed out from an atomic counter, first directly against a floor
 * and a limit, then through the item and NPC reservations of a world, and last from several
 * threads at once. A reservation returns the first id of its range and leaves the counter on the
 * last one, so the next caller starts one higher.
 */
#include "database/identities.hpp"

#include "database_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace qv {
namespace {

TEST(Identities, ReservationsStartAboveCounterAndFloorAndStopAtTheLimit) {
  struct reserveCase {
    const char* name;
    std::uint32_t counter, floor, count, limit;
    result<std::uint32_t> want;
    std::uint32_t counterAfter;
  };
  // The first id is one above the larger of counter and floor: 100 and 250 with a count of 3 give
  // 251 to 253, and the counter ends at 253. A refused reservation leaves the counter as it was,
  // while a count of 0 still raises it to the floor.
  const std::vector<reserveCase> cases = {
      {"floor above the counter", 100, 250, 3, itemIDLimit, 251u, 253},
      {"counter above the floor", 253, 250, 1, itemIDLimit, 254u, 254},
      {"the last item ids", 4294967293u, 0, 2, itemIDLimit, 4294967294u, 4294967295u},
      {"one item too many", 4294967293u, 0, 3, itemIDLimit, fail(identitiesExhausted()), 4294967293u},
      {"the last NPC id", 4294967293u, 999999, 1, npcIDLimit, 4294967294u, 4294967294u},
      {"past the last NPC id", 4294967294u, 999999, 1, npcIDLimit, fail(identitiesExhausted()), 4294967294u},
      {"floor above the limit", 0, 4294967295u, 1, npcIDLimit, fail(identitiesExhausted()), 0},
      {"nothing asked, for an empty list", 100, 250, 0, itemIDLimit, 251u, 250},
      {"nothing asked at the last item id", 4294967294u, 0, 0, itemIDLimit, 4294967295u, 4294967294u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint32_t> counter{c.counter};
    auto got = reserveIdentities(counter, c.floor, c.count, c.limit);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) EXPECT_EQ(*got, *c.want);
    else EXPECT_EQ(got.error(), identitiesExhausted());
    EXPECT_EQ(counter.load(), c.counterAfter);
  }
}

TEST(Identities, SeedsAndServerReservations) {
  for (std::uint32_t nextNPC : {0u, 1000000u}) {
    auto ids = newWorldIdentities(0, nextNPC);
    // A next free id of 0 still starts at 1000000, the lowest NPC id handed out here.
    EXPECT_EQ(reserveNPC(*ids, nextNPC).value(), 1000000u);
    EXPECT_EQ(reserveNPC(*ids, nextNPC).value(), 1000001u);
  }
  auto ids = newWorldIdentities(100, 1000500);
  EXPECT_EQ(reserveNPC(*ids, 1000500).value(), 1000500u) << "next free NPC id first";
  EXPECT_EQ(reserveItems(*ids, 100, 3).value(), 101u);
  EXPECT_EQ(reserveItems(*ids, 250, 3).value(), 251u) << "a raised floor wins";
  EXPECT_EQ(ids->items.load(), 253u);
}

TEST(Identities, ConcurrentReservationsAreDisjoint) {
  std::atomic<std::uint32_t> counter{0};
  constexpr int tasks = 8, rounds = 500;
  std::vector<std::vector<std::uint32_t>> firsts(tasks);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < tasks; ++t)
      threads.emplace_back([&, t] {
        // Each thread appends only to its own list, and the enclosing block joins them all before
        // the lists are read, so no lock is needed.
        for (int i = 0; i < rounds; ++i) firsts[t].push_back(reserveIdentities(counter, 0, 10, itemIDLimit).value());
      });
  }
  std::vector<std::uint32_t> all;
  for (auto& f : firsts) all.insert(all.end(), f.begin(), f.end());
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], 1 + 10 * i) << "ranges of ten, no gap, no overlap";
  EXPECT_EQ(counter.load(), std::uint32_t(tasks * rounds * 10));
}

}  // namespace
}  // namespace qv
