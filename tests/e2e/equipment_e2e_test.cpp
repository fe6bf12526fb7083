// A stored character that wears a family armour piece, wields a weapon and
// has stored nano effects joins the world: the full character message lists
// the weapon with its quality pair, and the join's stat messages carry the
// maxima and attack rating worked out here by hand from the shipped content.
#include "world_e2e.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>

namespace qv::testing {
namespace {

constexpr std::uint32_t equipmentStatMessage = 0x2B333D6E;
constexpr std::uint32_t equipmentFullCharacterMessage = 0x29304349;

struct EquipmentE2E : worldE2E {};

TEST_F(EquipmentE2E, AnOutfittedCharacterJoinsWithItsRealStats) {
  makeWorld();
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    // Breed 1, profession 1, level 20 (title level 2).
    storeCharacter(*db, 5, "Outfitted", "lantern",
                   {{"playfield", 705},
                    {"level", 20},
                    {"profession", 1},
                    {"appearance_breed", 1},
                    {"abilities_strength", 10},
                    {"abilities_agility", 6},
                    {"abilities_stamina", 22},
                    {"abilities_intelligence", 6},
                    {"abilities_sense", 6},
                    {"abilities_psychic", 11},
                    {"body_body_development", 30},
                    {"body_nano_pool", 10},
                    {"melee_one_hand_blunt", 50}});
    // The Tidewall Vest (family 300003/300004, quality 1 to 200) at quality
    // 100 on the chest, the Lantern Pike (300001/300002) at 100 in the hand.
    storeItem(*db, 1, 51022, 300003, 100, 5, 21);
    storeItem(*db, 2, 51018, 300001, 100, 5, 6);
    // The implant window (157490), a running effect that grants no bonus, and
    // the Bulwark Brace (310013), which adds 20 to Body Development.
    ASSERT_FALSE(
        db->exec("INSERT INTO active_nanos (character_id, program_id, caster_id, remaining_ns, ticks_left, "
                 "next_tick_ns) VALUES (5, 157490, 5, 600000000000, 0, 0), "
                 "(5, 310013, 5, 600000000000, 0, 0)"));
    ASSERT_FALSE(db->close());
  }

  start();
  list("Outfitted", "lantern");
  select(5);
  gameClient client = joinWorld(5);
  std::map<std::uint32_t, std::uint32_t> stats;
  std::optional<packetBytes> full;
  while (!stats.contains(22)) {
    auto p = client.readPacket(std::chrono::seconds(20));
    ASSERT_TRUE(p && !p->empty()) << server->output();
    if (!isGame(*p)) continue;
    if (is(*p, equipmentFullCharacterMessage, 5)) full = *p;
    if (is(*p, equipmentStatMessage, 5) && p->size() >= 44) stats[getBE32(*p, 36)] = getBE32(*p, 40);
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
