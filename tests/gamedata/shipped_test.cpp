/*
 * Loads the packed game data through the real loader once, then checks the result in one long
 * test. The early checks cover the files and the load itself, and a failed load ends the test
 * because everything after it reads the loaded content. The later ones look up fixed ids in the
 * tables and follow references between them, such as from an NPC group to its monster. Lookups
 * whose result is used further are mostly guarded by an ASSERT, so a missing record is reported by
 * id.
 */
#include "gamedata/load.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>

namespace qv {
namespace {

// The content set packed into the executable loads, and holds the records
// that the rest of the server names by id.
TEST(ShippedGameDataTest, LoadsAndHoldsTheFixedIds) {
  const embeddedFS files = embeddedFiles().sub("gamedata");
  // An EXPECT per name reports all the missing files in one run, before the loader stops on an
  // error.
  for (const auto& name : gameDataFileNames()) EXPECT_TRUE(files.exists(name)) << name;
  auto c = std::make_unique<gameContent>();
  auto start = std::chrono::steady_clock::now();
  // Only the load lies between the two clock readings. The time is printed and not checked, so a
  // slow machine can't fail the test.
  error e = loadGameContent(files, *c);
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(e.ok()) << e.message();
  std::printf("shipped content set: %zu item records, %zu zone files, loaded in %.1f ms\n", c->ItemRecords.size(),
              c->ZoneFiles.size(), took.count());

  // Playfields: training grounds, the hub, the hall, an unavailable one; no
  // mission world or 9999.
  for (std::uint32_t pf : {950u, 952u, 954u, 705u, 540u, 800u, 152u, 505u}) {
    // at() throws on a missing key, so the presence check has to end the test first.
    ASSERT_TRUE(c->Playfields.contains(pf)) << pf;
    EXPECT_TRUE(c->Playfields.at(pf).Outdoor) << pf;
  }
  for (std::uint32_t pf : {4604u, 1180u, 1183u, 1186u, 1191u, 120u, 125u})
    EXPECT_TRUE(c->Playfields.contains(pf)) << pf;
  EXPECT_TRUE(c->Playfields.at(4700).Unavailable);
  EXPECT_FALSE(c->Playfields.at(950).Unavailable);
  EXPECT_EQ(c->Playfields.at(950).Spawn, (vec3{52.625f, 14.75f, 56.875f}));
  EXPECT_FALSE(c->Playfields.contains(9999));
  // Every playfield id must fit in 16 bits; 65535 is the highest allowed.
  for (const auto& [id, p] : c->Playfields) EXPECT_LT(id, 65536u);

  // Tables of fixed shape.
  EXPECT_EQ(c->MissionLevels.size(), 200u);
  // The size check guards the index below it. It is a lower bound, unlike the exact sizes around
  // it, so a longer table passes.
  ASSERT_GE(c->ExperienceTable.size(), 199u);
  EXPECT_EQ(c->ExperienceTable[0], 1450u);
  EXPECT_EQ(c->ProfessionResources.size(), 12u);
  EXPECT_EQ(c->ProfessionResources.at(1).Health[0], 0u);
  EXPECT_EQ(c->IPTraining.Breeds.size(), 4u);
  EXPECT_EQ(c->IPTraining.Weights.size(), 69u);
  EXPECT_EQ(c->IPTraining.Professions.size(), 12u);
  // The six weights of entry 152 put the whole 100 on the third place, which also pins the order
  // in which the array is read.
  EXPECT_EQ(c->IPTraining.Weights.at(152), (std::array<std::uint32_t, 6>{0, 0, 100, 0, 0, 0}));
  EXPECT_EQ(c->PlayerAppearances.Bodies.size(), 7u);
  for (const char* status :
       {"best_effort", "static_mesh", "inferred_species", "placeholder_creature", "placeholder_human"}) {
    // The ASSERT protects the at() below it. These statuses need a non-empty confidence as well,
    // while the placement statuses further down only have to exist.
    ASSERT_TRUE(c->NPCPopulationEvidence.AppearanceStatuses.contains(status)) << status;
    EXPECT_FALSE(c->NPCPopulationEvidence.AppearanceStatuses.at(status).Confidence.empty());
  }
  for (const char* status : {"authored_point", "district_center_fallback", "fixed_point", "spread_authored_point"}) {
    EXPECT_TRUE(c->NPCPopulationEvidence.PlacementStatuses.contains(status)) << status;
  }
  EXPECT_TRUE(c->Insurance.Scanners.contains(3221226033u));
  EXPECT_TRUE(c->Insurance.Reclaim.contains(3221226049u));
  EXPECT_TRUE(c->MissionTemplates.contains(3221226241u));
  EXPECT_TRUE(c->MissionBooths.contains(3221226241u));

  // Monsters of the outfits, pets and the automaton.
  for (std::uint32_t m : {26076u, 26088u, 26090u, 26092u, 26097u, 26135u, 96195u, 17649u}) {
    // monster() gives a null pointer for an id it doesn't hold, and the next line dereferences the
    // result.
    ASSERT_NE(c->monster(m), nullptr) << m;
    EXPECT_TRUE(c->monster(m)->Stats.contains(12)) << m;
  }
  EXPECT_EQ(c->monster(26090)->Stats.at(64), 40629u);

  // Outfit templates: worn equipment with a quality.
  for (std::uint32_t t : {22250u, 22068u, 21959u, 22200u, 22335u, 22146u, 82912u, 82919u, 82911u, 82913u, 82102u,
                          82092u, 82101u, 82100u, 22026u, 21929u, 22178u, 22301u, 22116u}) {
    const Item* i = c->item(t);
    ASSERT_NE(i, nullptr) << t;
    // 51022 is the kind that outfitItems() in the fixture header also writes by default for the
    // outfit templates.
    EXPECT_EQ(i->Kind(), 51022u) << t;
    EXPECT_TRUE(i->Quality.has_value()) << t;
  }
  // Fixed item ids with their kind and quality.
  struct fixed {
    std::uint32_t id, kind, quality;
  };
  // Each row is id, kind, quality. Some rows come in pairs with far apart qualities, such as 42033
  // at 1 and 42032 at 500, which the quality checks further down build on.
  for (const fixed& f : std::vector<fixed>{{117294, 51022, 15},
                                           {117322, 51022, 30},
                                           {28577, 51053, 1},
                                           {28564, 51054, 1},
                                           {116628, 51005, 1},
                                           {116629, 51005, 1},
                                           {43330, 51005, 1},
                                           {43552, 51005, 1},
                                           {43553, 51005, 1},
                                           {205736, 51018, 100},
                                           {42033, 51018, 1},
                                           {42032, 51018, 500},
                                           {70292, 51018, 1},
                                           {70293, 51018, 500},
                                           {43328, 51005, 1},
                                           {117610, 51005, 1}}) {
    const Item* i = c->item(f.id);
    ASSERT_NE(i, nullptr) << f.id;
    EXPECT_EQ(i->Kind(), f.kind) << f.id;
    // Comparing against an optional makes a record without a quality fail here, where
    // dereferencing it would be undefined.
    EXPECT_EQ(i->Quality, std::optional<std::uint32_t>(f.quality)) << f.id;
  }
  // Starting items of every side and profession.
  for (std::uint32_t t :
       {116697u, 116696u, 116693u, 96358u,  99719u,  29426u,  121569u, 121567u, 121571u, 121568u, 121570u,
        121564u, 121566u, 29092u,  43382u,  43329u,  29194u,  43380u,  43383u,  29191u,  28742u,  43378u,
        78417u,  43381u,  29625u,  43379u,  28778u,  43384u,  28815u,  42111u,  29193u,  95577u,  161699u,
        158416u, 154331u, 42640u,  154358u, 120637u, 120638u, 120652u, 120653u}) {
    ASSERT_NE(c->item(t), nullptr) << t;
    // Each item must be usable at the quality its own record states.
    EXPECT_TRUE(c->ItemQualitySupported(t, *c->item(t)->Quality)) << t;
  }
  // These ids must stay out of the content; item() answers null for them.
  for (std::uint32_t t : {43712u, 43713u, 30043u, 30044u, 38586u, 38585u, 38584u}) EXPECT_EQ(c->item(t), nullptr) << t;
  // Nano programs the code names.
  for (std::uint32_t n : {125772u, 157490u, 43374u, 43373u, 43372u, 43324u, 43725u, 43719u, 43745u, 43325u}) {
    EXPECT_NE(c->nano(n), nullptr) << n;
  }
  // Families and their quality ranges.
  EXPECT_TRUE(c->ItemQualitySupported(300001, 125));
  // The record of 42033 has quality 1, as the table above pins, so 250 passes only if support
  // reaches beyond the record's own quality.
  EXPECT_TRUE(c->ItemQualitySupported(42033, 250));
  EXPECT_TRUE(c->ItemQualitySupported(300700, 300));
  // The refusing case: without it, a check that accepted every quality would pass this block.
  EXPECT_FALSE(c->ItemQualitySupported(300071, 2));
  // At least one record uses a merge key, so start-up goes through that path.
  ASSERT_TRUE(c->ItemCombinations.contains(95577));
  // Combinations are looked up by one item and then the other: 95577 with 161699 gives 158416. All
  // three are in the list of starting items above.
  EXPECT_EQ(c->ItemCombinations.at(95577).at(161699).Result, 158416u);

  // Populations: the hall representatives and the groups other tables name.
  for (const char* g : {"4604/district/0/fixed/0", "4604/district/0/fixed/1", "4604/district/0/fixed/19",
                        "540/district/1/group/0/authored_point", "710/district/0/fixed/23", "125/district/0/fixed/218",
                        "950/district/1/group/0/authored_point", "954/district/4/group/3/spread_authored_point"}) {
    EXPECT_TRUE(c->NPCGroups.contains(g)) << g;
  }
  for (const auto& [id, g] : c->NPCGroups) {
    // Groups shown as a static mesh need no monster, so they skip all the checks below, including
    // those on levels and statuses.
    if (g->StaticMesh != 0) continue;
    EXPECT_NE(g->MonsterData, 0u) << id;
    EXPECT_NE(c->monster(g->MonsterData), nullptr) << id;
    // Levels holds the lowest and then the highest level. Levels start at 1, and equal ends are
    // allowed for a group of a single level.
    EXPECT_GE(g->Levels[0], 1) << id;
    EXPECT_GE(g->Levels[1], g->Levels[0]) << id;
    // The statuses are text keys into the evidence tables, so a misspelt one in a zone file shows
    // up here.
    EXPECT_TRUE(c->NPCPopulationEvidence.AppearanceStatuses.contains(g->AppearanceStatus)) << id;
    EXPECT_TRUE(c->NPCPopulationEvidence.PlacementStatuses.contains(g->PlacementStatus)) << id;
  }
  // The list holds pointers to the populated playfields; each must also be known as a playfield.
  for (const NPCPlayfield* p : c->NPCPlayfields) EXPECT_TRUE(c->Playfields.contains(p->ID)) << p->ID;
}

}  // namespace
}  // namespace qv
