// What a player's death stores: vitals and experience, the removal of its
// stored effects and the reclaim times of what it lost, checked row by row so
// that a write that does not match the zone changes nothing.
#include "database/value_forms.hpp"
#include "item_rules/reclaim.hpp"
#include "session/player_death.hpp"

#include "../item_rules/inventory_fixture.hpp"

#include <chrono>

namespace qv {
namespace {

using namespace std::chrono_literals;

struct playerDeathTest : inventoryTest {
  // The player with two general items, stored; then its dying copy with
  // those items in the reclaim list.
  character dying(wallTime died) {
    playerInventory inv;
    inv.LastID = 10;
    inv.Items = {plain(1, 64), plain(2, 65)};
    give(std::move(inv));
    character d = *c;
    d.health = 0;
    d.nano = 5;
    d.experience = 7;
    collectReclaim(*zone, d, died);
    return d;
  }
  std::string stored(const std::string& sql) {
    auto v = db->queryValue<std::string>(sql);
    EXPECT_TRUE(v && *v) << sql;
    return v && *v ? **v : "";
  }
};

TEST_F(playerDeathTest, ADeathStoresVitalsAndOnlyTheReclaimTimesThatChanged) {
  const wallTime died = std::chrono::floor<std::chrono::seconds>(now());
  character d = dying(died);
  ASSERT_EQ(d.inventory->Reclaim.size(), 2u);
  const std::string at = formatRFC3339(died + reclaimDelay);
  EXPECT_EQ(at.find('.'), std::string::npos) << at << ": a whole second has no fraction";
  zone->itemPlacements.at(2).ReclaimAt = at;  // already stored with this time

  auto write = preparePlayerDeath(*zone, d);
  EXPECT_EQ(write->reclaim, (std::map<std::uint32_t, std::string>{{1, at}}));
  EXPECT_EQ(write->effectCount, 0u) << "no active nanos: the delete must remove none";
  ASSERT_FALSE(world.writer.commit(write));
  rememberPlayerDeath(*zone, d);

  EXPECT_EQ(stored("SELECT health || '/' || nano || '/' || nano_reserved || '/' || experience FROM characters "
                   "WHERE id = 7"),
            "0/5/0/7");
  EXPECT_EQ(stored("SELECT reclaim_at FROM item_locations WHERE item_id = 1"), at);
  EXPECT_EQ(zone->itemPlacements.at(1).ReclaimAt, at);
  EXPECT_EQ(d.savedVitals.Health, 0u);
  EXPECT_EQ(d.savedProfile.Experience, 7u);

  // Within a second the fraction keeps only its significant digits.
  d.inventory->Reclaim[0].AvailableAt = died + 1500ms;
  EXPECT_TRUE(preparePlayerDeath(*zone, d)->reclaim.at(1).ends_with(".5Z"));
}

TEST_F(playerDeathTest, ARowCountThatDoesNotMatchLeavesTheDatabaseAsItWas) {
  character d = dying(now());
  const std::string before = stored("SELECT health || '/' || experience FROM characters WHERE id = 7");
  struct plant {
    const char* name;
    void (*apply)(playerDeathWrite&);
    std::string error;
  };
  for (const plant& p :
       {plant{"an effect the database lacks", [](playerDeathWrite& w) { w.effectCount = 1; },
              "player 7 death removed 0 of 1 active nanos"},
        plant{"an item the player does not hold",
              [](playerDeathWrite& w) { w.reclaim[99] = "2026-01-02T03:04:05Z"; },
              "reclaim item 99 placement update affected 0 rows"},
        plant{"another player", [](playerDeathWrite& w) { w.player = 8; }, "player 8 death update affected 0 rows"}}) {
    SCOPED_TRACE(p.name);
    auto write = preparePlayerDeath(*zone, d);
    p.apply(*write);
    const error err = world.writer.commit(write);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), p.error);
    EXPECT_EQ(stored("SELECT health || '/' || experience FROM characters WHERE id = 7"), before);
    EXPECT_EQ(stored("SELECT coalesce(reclaim_at, 'none') FROM item_locations WHERE item_id = 1"), "none");
  }
}

}  // namespace
}  // namespace qv
