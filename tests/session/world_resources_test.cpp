// World resources read from the content's static-mesh spawn groups.
#include "session/world_resources.hpp"

#include "gamedata/load.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

constexpr std::uint32_t rockMesh = 9001;
constexpr std::uint32_t resourceOreTemplate = 7001;

// One playfield: two creatures, then four ore rocks.
struct oreContent {
  oreContent() {
    Item& ore = content.ItemRecords.emplace_back();
    ore.ID = resourceOreTemplate;
    ore.HeaderWords[0] = 51005;
    // The read accepts a resource only when three things name one mesh: the group's StaticMesh,
    // the evidence under its template code, and stat 12 of the item that the evidence names.
    ore.Stats.Pairs.push_back({12, rockMesh});
    // This pointer and the one in NPCPlayfields lead into the content's own records, so a test
    // that edits a record or the rock group is seen by the read. A copy of oreContent would still
    // point into the original.
    content.ItemsByID[resourceOreTemplate] = &ore;
    NPCTemplateEvidence& evidence = content.NPCNames.Templates["rock"];
    evidence.StaticMesh = rockMesh;
    evidence.ItemTemplate = resourceOreTemplate;

    NPCPlayfield& pf = content.ZoneFiles.emplace_back();
    pf.ID = 4604;
    pf.Districts.resize(1);
    // A group without a template code or a mesh. It yields no resource, but its two positions
    // still use up two ids.
    NPCGroup creatures;
    creatures.ID = "4604/district/0/a";
    creatures.Positions = {{1, 0, 1}, {2, 0, 2}};
    pf.Districts[0].Groups = {creatures, rocks()};
    content.NPCPlayfields.push_back(&pf);
  }

  static NPCGroup rocks() {
    NPCGroup g;
    g.ID = "4604/district/0/rock";
    g.TemplateCode = "rock";
    g.Name = "Ore rock";
    g.StaticMesh = rockMesh;
    g.AppearanceStatus = "static_mesh";
    // Levels serve as the range of qualities. Four positions run through 10, 11, 12 and start
    // again at 10.
    g.Levels = {10, 12};
    g.Positions = {{10, 1, 10}, {20, 1, 20}, {30, 1, 30}, {40, 1, 40}};
    return g;
  }
  // Index 1, because the creatures come first in the district.
  NPCGroup& rockGroup() { return content.ZoneFiles.front().Districts[0].Groups[1]; }

  gameContent content;
};

TEST(WorldResourcesTest, NodesTakeTheIdsOfTheirSpawnPositionsAndCycleTheirQualities) {
  oreContent ore;
  const gameContent& content = ore.content;
  auto nodes = readWorldResources(content);
  ASSERT_TRUE(nodes) << nodes.error().message();
  std::map<std::uint32_t, std::uint32_t> qualities;
  for (const auto& [id, node] : *nodes) {
    qualities[id] = node.quality;
    EXPECT_EQ(node.playfield, 4604u);
    EXPECT_EQ(node.templateID, resourceOreTemplate);
  }
  // The creatures before them take 1,000,000 and 1,000,001.
  EXPECT_EQ(qualities, (std::map<std::uint32_t, std::uint32_t>{
                           {1'000'002, 10}, {1'000'003, 11}, {1'000'004, 12}, {1'000'005, 10}}));
  // Ids follow the order of Positions, so 1,000,003 is the second rock.
  EXPECT_EQ(nodes->at(1'000'003).position, (std::array<float, 3>{20, 1, 20}));
}

TEST(WorldResourcesTest, AGroupThatBreaksTheContractStopsTheRead) {
  // Each entry breaks one condition of a group that otherwise reads well.
  const std::vector<std::pair<const char*, std::function<void(NPCGroup&, gameContent&)>>> breaches = {
      {"a monster", [](NPCGroup& g, gameContent&) { g.MonsterData = 1; }},
      {"an appearance", [](NPCGroup& g, gameContent&) { g.Appearance = 1; }},
      {"no name", [](NPCGroup& g, gameContent&) { g.Name.clear(); }},
      {"another status", [](NPCGroup& g, gameContent&) { g.AppearanceStatus = "best_effort"; }},
      {"level 0",
       [](NPCGroup& g, gameContent&) {
         g.Levels = {0, 3};
       }},
      {"levels reversed",
       [](NPCGroup& g, gameContent&) {
         g.Levels = {5, 4};
       }},
      {"no evidence", [](NPCGroup& g, gameContent&) { g.TemplateCode = "boulder"; }},
      {"evidence of another mesh", [](NPCGroup&, gameContent& c) { c.NPCNames.Templates["rock"].StaticMesh = 1; }},
      {"an item of another kind", [](NPCGroup&, gameContent& c) { c.ItemRecords.front().HeaderWords[0] = 51022; }},
      {"an item of another mesh",
       [](NPCGroup&, gameContent& c) { c.ItemRecords.front().Stats.Pairs.front().Value = 1; }},
      {"no item", [](NPCGroup&, gameContent& c) { c.ItemsByID.clear(); }},
  };
  for (const auto& [name, breach] : breaches) {
    // A new content for each breach, so that breaches don't add up and hide one another.
    oreContent fresh;
    breach(fresh.rockGroup(), fresh.content);
    auto nodes = readWorldResources(fresh.content);
    ASSERT_FALSE(nodes) << name;
    // Every breach ends the whole read with one text that names the group but not the condition.
    EXPECT_EQ(nodes.error().message(), "world resource 4604/district/0/rock has no matching item/mesh contract")
        << name;
  }
}

}  // namespace
}  // namespace qv
