/*
 * Loads a complete set of game data files from memory and checks both the indexes that result and
 * the message that stops a broken load. Each test starts from one valid fixture, a map from file
 * path to text, changes as little as it can, and passes it through the same loader call. A load
 * first decodes files and then compares tables with each other, so one edited file can fail on a
 * rule that involves another. Because the fixture is shared, changing its ids, qualities or line
 * count shifts expectations throughout these tests.
 */
#include "gamedata/load.hpp"
#include "gamedata/npc_outfits.hpp"
#include "gamedata/valid_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv {
namespace {

// Wraps the map as a file system, so the loader runs its normal path without touching the disk.
// Results land in the caller's object, which can be inspected after an error too.
error loadFixture(const std::map<std::string, std::string>& files, gameContent& c) {
  return loadGameContent(embeddedFS::fromFiles(files), c);
}

TEST(GameDataLoadTest, ValidFixtureLoads) {
  auto c = std::make_unique<gameContent>();
  ASSERT_EQ(loadFixture(validFixture(), *c).message(), "");
  // The list counts records and the index counts distinct ids, so the fixture's nine records give
  // only eight entries. Outfit templates are added to both sides because the fixture must supply
  // an item for each of them.
  EXPECT_EQ(c->ItemRecords.size(), 9u + npcOutfitTemplates().size());
  EXPECT_EQ(c->ItemsByID.size(), 8u + npcOutfitTemplates().size());
  ASSERT_NE(c->nano(3), nullptr);
  EXPECT_EQ(c->nano(3)->Name.str(), "A program");
  EXPECT_EQ(c->item(3)->Stats.Pairs, (std::vector<ItemStat>{{54, 25}}));
  EXPECT_EQ(c->monster(100)->Name, "Beast");
  ASSERT_EQ(c->NPCPlayfields.size(), 1u);
  EXPECT_EQ(c->NPCGroups.at("5/a")->Name, "A");
}

TEST(GameDataLoadTest, ItemQualitySupported) {
  auto c = std::make_unique<gameContent>();
  ASSERT_TRUE(loadFixture(validFixture(), *c).ok());
  // No family: only the record's own quality.
  EXPECT_TRUE(c->ItemQualitySupported(3, 25));
  // Record 3 has quality 25, so its direct neighbours 24 and 26 show that the match is exact.
  EXPECT_FALSE(c->ItemQualitySupported(3, 24));
  EXPECT_FALSE(c->ItemQualitySupported(3, 26));
  EXPECT_FALSE(c->ItemQualitySupported(3, 0));
  // Family 10/11 spans 1..200 for both ends.
  for (std::uint32_t t : {10u, 11u}) {
    EXPECT_TRUE(c->ItemQualitySupported(t, 1));
    // 137 is the quality of neither record 10 nor record 11; it passes because a family supports
    // the whole span between its ends, whichever end is asked about.
    EXPECT_TRUE(c->ItemQualitySupported(t, 137));
    EXPECT_TRUE(c->ItemQualitySupported(t, 200));
    EXPECT_FALSE(c->ItemQualitySupported(t, 201));
    EXPECT_FALSE(c->ItemQualitySupported(t, 0));
  }
  EXPECT_FALSE(c->ItemQualitySupported(20, 1));   // no quality
  EXPECT_FALSE(c->ItemQualitySupported(999, 1));  // unknown
}

TEST(GameDataLoadTest, LaterRecordsReplaceEarlierInIndexes) {
  auto f = validFixture();
  // This second item file reuses id 3. The list grows from nine records to ten, while the index
  // moves to the record read last.
  f["items/items_001.yaml"] =
      "record_type: 1000020\nid: 3\nheader_words: [51005, 0, 0, 0]\nquality: 25\nname: Plain again\n";
  // Appending keeps the first monster 100 in the file, so this tests replacement within one table
  // file rather than across two.
  f["monsters.yaml"] += "- {monster_data: 100, name: Beast again, mesh: 5, death_animations: [7]}\n";
  auto c = std::make_unique<gameContent>();
  ASSERT_EQ(loadFixture(f, *c).message(), "");
  EXPECT_EQ(c->item(3)->Name.str(), "Plain again");
  EXPECT_EQ(c->ItemRecords.size(), 10u + npcOutfitTemplates().size());
  EXPECT_EQ(c->monster(100)->Name, "Beast again");
  EXPECT_EQ(c->MonsterRecords.size(), 3u);
  // Equal names are stored once.
  EXPECT_EQ(c->ItemRecords[0].Description.data(), c->ItemRecords[1].Description.data());
}

TEST(GameDataLoadTest, SecondDocumentOfATableIsIgnored) {
  auto f = validFixture();
  // The second document holds a key that the decoder would reject, so an error-free load shows
  // that it was never decoded, not merely overwritten.
  f["playfields.yaml"] = "950: {name: field, outdoor: true, spawn: [1, 2, 3]}\n---\n950: {bogus: 1}\n";
  auto c = std::make_unique<gameContent>();
  ASSERT_EQ(loadFixture(f, *c).message(), "");
  EXPECT_TRUE(c->Playfields.at(950).Outdoor);
  EXPECT_FALSE(c->Playfields.at(950).Unavailable);
}

TEST(GameDataLoadTest, BrokenFixturesStopWithTheirMessage) {
  struct row {
    // A path the fixture already has is replaced; a new path adds a file. The zone_6 rows
    // therefore load beside the fixture's own zone, which is why group id 5/a counts as a
    // duplicate there.
    std::string file;
    std::string content;  // replaces the file; "+..." appends
    // The complete message, compared exactly. Decoding and zone errors begin with "gamedata" and
    // the file path, while checks across tables name only the offending record.
    std::string want;
  };
  std::string levels199 = missionLevels(199);
  std::string levelsKey0 = missionLevels();
  // The leading newline ties the match to the start of a row, so 137 is not hit. Renaming key 37
  // to 0 leaves the number of rows unchanged, so the failure is reported for the absent level 37
  // and not as a coverage error.
  levelsKey0.replace(levelsKey0.find("\n37: "), 5, "\n0: ");
  std::string levelsFlat5 = missionLevels();
  const std::string row6 = "\n6: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]";
  // The row still has eleven entries, so only its values can be the reason for the refusal.
  levelsFlat5.replace(levelsFlat5.find(row6), row6.size(), "\n6: [5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5]");
  std::string levelsDown = missionLevels();
  // The 13 characters replaced end just after the second value. Swapping 95 and 96 makes the row
  // step down once, which is enough to refuse level 100.
  levelsDown.replace(levelsDown.find("\n100: [95, 96"), 13, "\n100: [96, 95");
  std::vector<row> rows = {
      // decoding
      {"playfields.yaml", "950: {name: field, colour: red}\n",
       "gamedata playfields.yaml: line 1: unknown key \"colour\""},
      {"player_appearances.yaml", "heads: [{mesh: 1, breed: 70000}]\n",
       "gamedata player_appearances.yaml: line 1: cannot decode \"70000\" as an unsigned 16-bit integer"},
      {"player_appearances.yaml", "bodies: [{breed: 1, sex: 2, meshes: [1, 1, 1]}]\n",
       "player appearances have no body for breed 1 sex 3"},
      {"banks.yaml", "1: {playfield: -5}\n",
       "gamedata banks.yaml: line 1: cannot decode \"-5\" as an unsigned 32-bit integer"},
      {"clinics.yaml", "", "gamedata clinics.yaml: end of input: no YAML document"},
      {"insurance.yaml", "# nothing but a comment\n", "gamedata insurance.yaml: end of input: no YAML document"},
      {"information.yaml", "1: {template: [1}\n", "gamedata information.yaml: line 1, column 17: illegal flow end"},
      {"items/items_000.yaml", std::string(fixtureItems) + "---\nrecord_type: 1000020\nid: 5\nwrong: 1\n",
       "gamedata items/items_000.yaml: line 56: unknown key \"wrong\""},
      {"items/items_000.yaml", "id: 5\nstats: [[levl, 1]]\n",
       "gamedata items/items_000.yaml: unknown item stat \"levl\" (line 2)"},
      {"shops.yaml", "1: {rotation: [0, 0, 1]}\n", "gamedata shops.yaml: line 1: want 4 elements but got 3"},
      // corpse poses
      {"corpse_poses.yaml", "101: {mesh: 6, animation: 0, vertices: [[0, 1, 0]]}\n",
       "corpse pose does not match monster 101"},
      {"corpse_poses.yaml", "100: {mesh: 5, animation: 8, vertices: [[0, 1, 0]]}\n",
       "corpse pose does not match monster 100"},
      {"corpse_poses.yaml", "100: {mesh: 4, animation: 7, vertices: [[0, 1, 0]]}\n",
       "corpse pose does not match monster 100"},
      {"corpse_poses.yaml", "100: {mesh: 5, animation: 7}\n", "corpse pose does not match monster 100"},
      {"corpse_poses.yaml", "102: {mesh: 5, animation: 7, vertices: [[0, 1, 0]]}\n",
       "corpse pose does not match monster 102"},
      // mission levels
      {"mission_levels.yaml", levels199, "mission levels must cover classic character levels 1..200"},
      {"mission_levels.yaml", levelsKey0, "invalid mission level selection for character level 37"},
      {"mission_levels.yaml", levelsFlat5, "invalid mission level selection for character level 6"},
      {"mission_levels.yaml", levelsDown, "invalid mission level selection for character level 100"},
      {"mission_levels.yaml", missionLevels() + "201: [1, 1, 1, 1, 1, 201, 201, 201, 201, 201, 201]\n",
       "mission levels must cover classic character levels 1..200"},
      // experience
      {"experience.yaml", experience(198), "experience table must cover character levels 1..199 (has 198 entries)"},
      // zone files
      {"zones/zone_6.yaml", "id: 6\nsource: {playfield: 7}\n",
       "gamedata zones/zone_6.yaml: source playfield does not match id"},
      {"zones/zone_6.yaml", "id: 6\ndistricts: [{name: d, source_index: 0}]\n",
       "gamedata zones/zone_6.yaml: district \"d\" has an invalid source_index"},
      {"zones/zone_6.yaml", "id: 6\nsource: {playfield: 6, districts: [{}]}\ndistricts: [{name: d, source_index: 1}]\n",
       "gamedata zones/zone_6.yaml: district \"d\" has an invalid source_index"},
      {"zones/zone_6.yaml", "id: 6\ndistricts: [{name: d, groups: [{id: 5/a}]}]\n",
       "gamedata zones/zone_6.yaml: missing or duplicate NPC group id \"5/a\""},
      {"zones/zone_6.yaml", "id: 6\ndistricts: [{name: d, groups: [{name: x}]}]\n",
       "gamedata zones/zone_6.yaml: missing or duplicate NPC group id \"\""},
      {"zones/zone_6.yaml", "id: 6\ndistricts: [{name: d, groups: [{id: 6/a, shop_template: 3}]}]\n",
       "gamedata zones/zone_6.yaml: NPC \"6/a\" has no shop stock for 3"},
      {"zones/zone_6.yaml",
       "id: 6\nsource: {playfield: 6, districts: [{fixed_spawns: [{}], spawn_groups: [{}, {}]}]}\n"
       "districts: [{name: d, groups: [{id: 6/a, source_index: 0}]}]\n",
       "gamedata zones/zone_6.yaml: NPC \"6/a\" has an invalid source_index"},
      {"zones/zone_6.yaml",
       "id: 6\nsource: {playfield: 6, districts: [{fixed_spawns: [{}], spawn_groups: [{}, {}]}]}\n"
       "districts: [{name: d, source_index: 0, groups: [{id: 6/a, source_index: -1}]}]\n",
       "gamedata zones/zone_6.yaml: NPC \"6/a\" has an invalid source_index"},
      {"zones/zone_6.yaml",
       "id: 6\nsource: {playfield: 6, districts: [{fixed_spawns: [{}], spawn_groups: [{}, {}]}]}\n"
       "districts: [{name: d, source_index: 0, groups: [{id: 6/a, source_index: 1, placement_status: fixed_point}]}]\n",
       "gamedata zones/zone_6.yaml: NPC \"6/a\" has an invalid fixed source_index"},
      {"zones/zone_6.yaml",
       "id: 6\nsource: {playfield: 6, districts: [{fixed_spawns: [{}], spawn_groups: [{}, {}]}]}\n"
       "districts: [{name: d, source_index: 0, groups: [{id: 6/a, source_index: 2, placement_status: "
       "authored_point}]}]\n",
       "gamedata zones/zone_6.yaml: NPC \"6/a\" has an invalid group source_index"},
      // outfit templates
      {"items/items_outfits.yaml", outfitItems(22116),
       "NPC outfit template 22116 is not a wearable item with a quality"},
      {"items/items_outfits.yaml", outfitItems(0, 51005),
       "NPC outfit template 21929 is not a wearable item with a quality"},
      // item families
      {"item_families.yaml", "- [10, 11]\n- [10, 11]\n", "invalid or overlapping item family 10/11"},
      {"item_families.yaml", "- [10, 11]\n- [3, 11]\n", "invalid or overlapping item family 3/11"},
      {"item_families.yaml", "- [21, 11]\n", "invalid or overlapping item family 21/11"},
      {"item_families.yaml", "- [20, 11]\n", "invalid or overlapping item family 20/11"},
      {"item_families.yaml", "- [10, 12]\n", "invalid or overlapping item family 10/12"},
      {"item_families.yaml", "- [11, 10]\n", "invalid or overlapping item family 11/10"},
      {"item_families.yaml", "- [10, 99]\n", "invalid or overlapping item family 10/99"},
      // shop stock
      {"shop_stock.yaml", "2: [{template: 3, quality: 25}]\n3: [{template: 3, quality: 25}]\n",
       "invalid shop stock owner 3"},
      {"shop_stock.yaml", "2: [{template: 3, quality: 25}]\n99: []\n", "invalid shop stock owner 99"},
      {"shop_stock.yaml", "2: [{template: 3, quality: 25}, {template: 10, quality: 0}]\n",
       "invalid shop stock 2: template 10 quality 0"},
      {"shop_stock.yaml", "2: [{template: 3, quality: 26}]\n", "invalid shop stock 2: template 3 quality 26"},
      // missions
      {"missions.yaml", "7: {passage_door: 3}\n", "invalid mission door 7: template 3"},
      {"missions.yaml", "7: {passage_door: 1, reward_quality: 50}\n", "mission 7 reward quality has no item pool"},
      {"missions.yaml", "7: {passage_door: 1, reward_items: [21]}\n",
       "invalid mission reward 7: template 21 quality 0"},
      {"missions.yaml", "7: {passage_door: 1, reward_items: [3], reward_quality: 50}\n",
       "invalid mission reward 7: template 3 quality 50"},
      // item combinations
      {"item_combinations.yaml", "99: {10: {result: 11, consume: [true, true]}}\n",
       "item combination 99/10 has invalid template 99"},
      {"item_combinations.yaml", "3: {20: {result: 11, consume: [true, true]}}\n",
       "item combination 3/20 has invalid template 20"},
      {"item_combinations.yaml", "3: {10: {result: 21, consume: [true, true]}}\n",
       "item combination 3/10 has invalid template 21"},
      {"item_combinations.yaml", "3: {10: {result: 11, consume: [false, false]}}\n",
       "item combination 3/10 consumes no input"},
  };
  for (const row& r : rows) {
    // A fresh copy for each row keeps one row's damage from causing the next row's error.
    auto f = validFixture();
    f[r.file] = r.content;
    auto c = std::make_unique<gameContent>();
    // The failure text is cut to 200 characters because the generated level and experience tables
    // are long.
    EXPECT_EQ(loadFixture(f, *c).message(), r.want) << r.file << ":\n" << r.content.substr(0, 200);
  }
}

TEST(GameDataLoadTest, MissingFileIsTheFileSystemError) {
  auto f = validFixture();
  f.erase("missions.yaml");
  auto c = std::make_unique<gameContent>();
  error e = loadFixture(f, *c);
  // The error is matched by kind and not by text, so the loader may add context as long as the
  // file system's own error can still be found inside it.
  EXPECT_TRUE(is(e, fileNotExist())) << e.message();
}

}  // namespace
}  // namespace qv
