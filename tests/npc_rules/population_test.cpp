// The population rules that need content and the scene: the start-up checks
// of each spawn group, and the placement of district-centre NPCs on free
// terrain of their district.
#include "world/npc_population.hpp"

#include "gamedata/npc_combat.hpp"
#include "geometry/scene_fixture.hpp"
#include "npc_fixture.hpp"

namespace qv {
namespace {

using namespace npctest;
using namespace scenetest;

// The group passes all the start-up checks as it stands, so a case that spoils one field is
// refused for that field alone.
NPCGroup creatures(std::string id) {
  NPCGroup g;
  g.ID = std::move(id);
  g.TemplateCode = "BS01";
  g.Name = "Bramble Stalker";
  g.MonsterData = 31001;
  g.Appearance = 6 << 4;
  g.Levels = {1, 3};
  g.AppearanceStatus = "inferred_species";
  g.PlacementStatus = "district_center_fallback";
  g.Positions = {{1, 10, 1}};
  return g;
}

struct PopulationTest : npcZoneTest {
  // Content is given the addresses of this playfield and, through index(), of its groups. The
  // field must stay a member, and its group lists must not be resized once index() has run.
  NPCPlayfield field;
  NPCCombatProfile profile;

  void SetUp() override {
    npcZoneTest::SetUp();
    content.NPCPopulationEvidence.AppearanceStatuses["inferred_species"].Confidence = "authored";
    // This status is defined but has no confidence, which separates a status that is known but
    // unusable from one that is missing altogether.
    content.NPCPopulationEvidence.AppearanceStatuses["placeholder_creature"].Confidence = "";
    content.NPCPopulationEvidence.PlacementStatuses["district_center_fallback"].Confidence = "authored";
    content.Playfields[outdoorID] = Playfield{};
    field.ID = outdoorID;
    field.Districts.resize(2);
    field.Districts[0].Name = "flats";
    field.Districts[0].SourceIndex = 0;
    field.Districts[0].Groups = {creatures("100/district/0/group/0")};
    field.Districts[1].Name = "pond";
    field.Districts[1].SourceIndex = 1;
    field.Districts[1].Groups = {creatures("100/district/1/group/0")};
    content.NPCPlayfields.push_back(&field);
  }
  void index() {
    for (const NPCDistrict& d : field.Districts) {
      // The loops go by reference because the address of each group is stored; a loop copy would
      // leave a dangling pointer.
      for (const NPCGroup& g : d.Groups) content.NPCGroups[g.ID] = &g;
    }
  }
  std::shared_ptr<character> fallback(std::string group, vec3 at) {
    auto npc = std::make_shared<character>();
    npc->npc = true;
    npc->position = at;
    // The group id is what ties the NPC to a district: it leads to the group that index() filed
    // and so to the part of the terrain where a place may be sought. The NPC is not added to the
    // zone, since the placement works on the list it is handed.
    npc->npcDefinitionID = std::move(group);
    npc->combatProfile = std::shared_ptr<const NPCCombatProfile>(std::shared_ptr<const void>(), &profile);
    npc->motion = box<npcMotion>::of(npcMotion{.roaming = true, .home = at});
    return npc;
  }
};

TEST_F(PopulationTest, EachGroupThatMakesCharactersIsCheckedAtStart) {
  struct groupCase {
    const char* name;
    std::function<void(NPCGroup&)> spoil;
    std::string message;  // empty: accepted
  };
  const std::vector<groupCase> cases = {
      {"valid", [](NPCGroup&) {}, ""},
      {"an unknown appearance status", [](NPCGroup& g) { g.AppearanceStatus = "guessed"; },
       "NPC data: 100/flats/BS01 needs defined appearance and placement statuses"},
      {"a status without confidence", [](NPCGroup& g) { g.AppearanceStatus = "placeholder_creature"; },
       "NPC data: 100/flats/BS01 needs defined appearance and placement statuses"},
      {"no name", [](NPCGroup& g) { g.Name.clear(); }, "NPC data: 100/flats/BS01 needs a name and MonsterData"},
      {"no monster", [](NPCGroup& g) { g.MonsterData = 0; }, "NPC data: 100/flats/BS01 needs a name and MonsterData"},
      {"level zero",
       [](NPCGroup& g) {
         g.Levels = {0, 3};
       },
       "NPC data: 100/flats/BS01 has invalid levels [0 3]"},
      {"levels reversed",
       [](NPCGroup& g) {
         g.Levels = {7, 5};
       },
       "NPC data: 100/flats/BS01 has invalid levels [7 5]"},
      {"a static mesh is not checked",
       [](NPCGroup& g) {
         g.StaticMesh = 7001;
         g.Name.clear();
         // Neither status table set up here has this entry, and the name is cleared too. Either
         // would get a creature refused, so acceptance shows that a static mesh skips both checks.
         g.AppearanceStatus = "static_mesh";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NPCGroup& g = field.Districts[0].Groups[0];
    // The group is rebuilt for each case, so what one case spoiled does not carry over into the
    // next.
    g = creatures("100/district/0/group/0");
    c.spoil(g);
    auto read = readPopulations(content);
    if (c.message.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      // Two districts with one group of one position each give two entries, and the static mesh
      // still counts as one of them.
      EXPECT_EQ(read->playfields.at(outdoorID).end - read->playfields.at(outdoorID).first, 2u);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.message);
    }
  }
}

TEST_F(PopulationTest, DistrictCentreNPCsTakeTheNearestDrySamplesOfTheirDistrictOnce) {
  // 4 × 4 cells of 40; cell 0 is the flats (district 0), cell 1 lies under
  // deep water (district 1), the rest belongs to neither.
  NPCPopulationSource source;
  // District 2 does not exist in this playfield, so cells with that value offer no places to
  // either group.
  source.ZoneToDistrictMap.assign(16, 2);
  source.ZoneToDistrictMap[0] = 0;
  source.ZoneToDistrictMap[1] = 1;
  field.Source = source;
  index();
  worldFiles files;
  const std::uint32_t deep = 100u << 5;
  // Two triangles form a water surface at height 12 over the whole of cell 1, that is x from 40 to
  // 80 and z from 0 to 40. The ground there is at 10, so its samples lie below the surface.
  files.outdoor(outdoorID, 1, {{deep, {{40, 12, 0}, {80, 12, 0}, {80, 12, 40}, {40, 12, 40}}, {{0, 1, 3}, {1, 2, 3}}}});
  zone->geometry = geometryOf(files);

  auto first = fallback("100/district/0/group/0", {5, 10, 5});
  auto second = fallback("100/district/0/group/0", {5.5f, 10, 5.2f});
  auto far = fallback("100/district/0/group/0", {30, 10, 30});
  auto wet = fallback("100/district/1/group/0", {50, 10, 10});
  auto plain = fallback("100/district/0/group/0", {7, 10, 7});
  plain->combatProfile.reset();
  // The order of this list decides who chooses first: a sample that has been taken is gone for the
  // NPCs after it.
  std::vector<std::shared_ptr<character>> npcs{first, second, far, wet, plain};
  placeFallbackNPCs(*zone, npcs);

  // Samples lie every 4 from 2: the first takes (6, 6), the second the
  // nearest one left.
  EXPECT_EQ(first->position, (vec3{6, 10, 6}));
  // From (5.5, 5.2) the sample (6, 6) is nearest but taken. Of the rest, (6, 2) is about 3.2 away
  // and (2, 6) about 3.6, so (6, 2) wins.
  EXPECT_EQ(second->position, (vec3{6, 10, 2}));
  // Samples at 2 + 4 × 7 = 30 fall exactly on this NPC, so the place it takes is the one it
  // already had.
  EXPECT_EQ(far->position, (vec3{30, 10, 30}));
  EXPECT_EQ(first->motion->home, first->position);
  EXPECT_EQ(wet->position, (vec3{50, 10, 10})) << "no sample under water is used";
  EXPECT_EQ(plain->position, (vec3{7, 10, 7})) << "without a combat profile it stays";

  // Without a source whose map covers every cell, nothing moves.
  field.Source->ZoneToDistrictMap.pop_back();
  auto kept = fallback("100/district/0/group/0", {5, 10, 5});
  std::vector<std::shared_ptr<character>> again{kept};
  placeFallbackNPCs(*zone, again);
  EXPECT_EQ(kept->position, (vec3{5, 10, 5}));
}

}  // namespace
}  // namespace qv
