// A stored character that wears a family armour piece, wields a weapon and
// has stored nano effects joins the world: the full character message lists
// the weapon with its quality pair, and the join's stat messages carry the
// maxima and attack rating worked out here by hand from the shipped content.
#include "database/password_hasher.hpp"
#include "database/sql.hpp"
#include "world_e2e.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>

namespace qv::testing {
namespace {

constexpr std::uint32_t statMessage = 0x2B333D6E;
constexpr std::uint32_t fullCharacterMessage = 0x29304349;

struct EquipmentE2E : worldE2E {};

TEST_F(EquipmentE2E, AnOutfittedCharacterJoinsWithItsRealStats) {
  const auto run = dir.path() / "run";
  {  // The first start makes the world database; the stop leaves it closed.
    serverProcess first(run, ports.args());
    ASSERT_TRUE(first.waitListening(std::chrono::seconds(60))) << first.output();
    first.sendSignal(SIGINT);
    const auto ended = first.wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended && ended->status && *ended->status == 0) << first.output();
  }
  {
    databaseOptions o;
    o.path = (run / "data" / "world.sqlite").string();
    auto db = database::open(o);
    ASSERT_TRUE(db) << db.error().message();
    auto salt = newPasswordSalt();
    ASSERT_TRUE(salt);
    auto key = derivePasswordKey("lantern", *salt);
    ASSERT_TRUE(key);
    // Breed 1, profession 1, level 20 (title level 2).
    ASSERT_FALSE((*db)->exec(
        "INSERT INTO characters (id, name, playfield, level, profession, appearance_breed, abilities_strength, "
        "abilities_agility, abilities_stamina, abilities_intelligence, abilities_sense, abilities_psychic, "
        "body_body_development, body_nano_pool, melee_one_hand_blunt, password_salt, password_hash) "
        "VALUES (5, 'Outfitted', 705, 20, 1, 1, 10, 6, 22, 6, 6, 11, 30, 10, 50, ?, ?)",
        *salt, *key));
    ASSERT_FALSE((*db)->exec("INSERT INTO players (id) VALUES (5)"));
    // The Tidewall Vest (family 300003/300004, quality 1 to 200) at quality
    // 100 on the chest, the Lantern Pike (300001/300002) at 100 in the hand.
    ASSERT_FALSE((*db)->exec("INSERT INTO items (id, type, template, quality, count) VALUES "
                             "(1, 51022, 300003, 100, 1), (2, 51018, 300001, 100, 1)"));
    ASSERT_FALSE((*db)->exec("INSERT INTO item_locations (item_id, player_id, slot) VALUES (1, 5, 21), (2, 5, 6)"));
    ASSERT_FALSE((*db)->exec("UPDATE world SET last_item_id = 2 WHERE id = 1"));
    // The implant window (157490), a running effect that grants no bonus, and
    // the Bulwark Brace (310013), which adds 20 to Body Development.
    ASSERT_FALSE((*db)->exec("INSERT INTO active_nanos (character_id, program_id, caster_id, remaining_ns, ticks_left, "
                             "next_tick_ns) VALUES (5, 157490, 5, 600000000000, 0, 0), "
                             "(5, 310013, 5, 600000000000, 0, 0)"));
    ASSERT_FALSE((*db)->close());
  }

  start();
  ASSERT_FALSE(login->send(loginRequest(0x25, credentials("Outfitted", "lantern"))));
  auto list = login->readPacket();
  ASSERT_TRUE(list && !list->empty()) << server->output();
  select(5);
  gameClient client = joinWorld(5);
  std::map<std::uint32_t, std::uint32_t> stats;
  std::optional<packetBytes> full;
  while (!stats.contains(22)) {
    auto p = client.readPacket(std::chrono::seconds(20));
    ASSERT_TRUE(p && !p->empty()) << server->output();
    if (!isGame(*p)) continue;
    if (is(*p, fullCharacterMessage, 5)) full = *p;
    if (is(*p, statMessage, 5) && p->size() >= 44) stats[getBE32(*p, 36)] = getBE32(*p, 40);
  }

  // The full character message lists both items; the wielded pike as a
  // weapon (kind 2) with its family pair.
  ASSERT_TRUE(full);
  ASSERT_GE(full->size(), 36u + 8u + 2 * 32u);
  EXPECT_EQ(getBE32(*full, 40), 3u * 1009u);  // two items
  bool sawWeapon = false;
  for (std::size_t at = 44; at < 44 + 64; at += 32) {
    if (getBE32(*full, at) != 6) continue;
    sawWeapon = true;
    EXPECT_EQ(getBE32(*full, at + 4), 2u * 65536u + 1u);
    EXPECT_EQ(getBE32(*full, at + 8), 51018u);
    EXPECT_EQ(getBE32(*full, at + 12), 2u);
    EXPECT_EQ(getBE32(*full, at + 16), 300001u);
    EXPECT_EQ(getBE32(*full, at + 20), 300002u);
    EXPECT_EQ(getBE32(*full, at + 24), 100u);
  }
  EXPECT_TRUE(sawWeapon);

  // Maximum health less the item and nano bonuses to it: 10 + 20 × (6 + 9) +
  // 3 × Body Development, where Body Development = 30 + trunc(22 Stamina / 4)
  // and the running brace's 20.
  EXPECT_EQ(stats[1], 10u + 20u * 15u + 3u * (35u + 20u));
  // Maximum nano: 10 + 20 × (4 + 10) + 3 × Nano Pool, where Nano Pool =
  // 10 + trunc((10 × 22 + 10 × 6 + 10 × 6 + 70 × 11) / 400) = 12.
  EXPECT_EQ(stats[221], 10u + 20u * 14u + 3u * 12u);
  // Attack rating: the pike's One Hand Blunt at 100 % = 50 + trunc((30 × 10 +
  // 50 × 22 + 20 × 11) / 400) = 54, plus the vest's attack bonus 2 … 40 at
  // quality 100 (21), worn at level 20 against its wear requirement 0 … 150
  // at quality 100 (75): 5 × 55 / 75 gives tier 3, so 21 - trunc(3 × 21 / 4) = 6.
  EXPECT_EQ(stats[22], 54u + 6u);
}

}  // namespace
}  // namespace qv::testing
