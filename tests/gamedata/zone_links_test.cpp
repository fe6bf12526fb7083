/*
 * Checks the links between playfields (doors, walls and portals) at three levels: a full text
 * decoded field by field, broken texts with their errors, and the file that ships with the assets.
 * Decoded links are grouped by set name and then by playfield id, and linksOf looks them up by
 * both. The shipped file is also compared with itself, since its two sets must describe the same
 * doors and walls.
 */
#include "gamedata/zone_links.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qv {
namespace {

TEST(ZoneLinks, Decoding) {
  // The first door sets every key that the checks below read, and the second only its id, so one
  // text shows both the decoded values and the defaults.
  const char* full = R"(
target:
  950:
    doors:
      - id: 7
        position: [1, 2, 3]
        rotation: [0, 0, 0, 1]
        destination: 705
        destination_door: 9
        shuttle: true
        return: true
        requirements: [{stat: 54, value: 4, operator: 2}]
        refusal_message: "Not yet."
        arrival: {position: [5, 6, 7], rotation: [0, 1, 0, 0]}
      - {id: 8}
    walls:
      - {start: [0, 0, 0], end: [0, 0, 10], destination: 540, destination_index: 1, arrival_start: [1, 2, 3], arrival_end: [4, 5, 6]}
    portals:
      - {polygon: [[0, 0, 0], [4, 0, 0], [4, 0, 10]], destination: 540, destination_index: 1}
original: {}
)";
  auto t = decodeZoneLinks(full);
  ASSERT_TRUE(t) << t.error().message();
  const zoneLinks& l = linksOf(*t, targetLinkSet, 950);
  // The sizes are asserted before each list is indexed, since indexing past the end would be
  // undefined.
  ASSERT_EQ(l.Doors.size(), 2u);
  const zoneDoor& d = l.Doors[0];
  EXPECT_EQ(d.ID, 7u);
  EXPECT_EQ(d.Position, (vec3{1, 2, 3}));
  EXPECT_EQ(d.Rotation, (quaternion{0, 0, 0, 1}));
  EXPECT_EQ(d.Destination, 705u);
  EXPECT_EQ(d.DestinationDoor, 9u);
  EXPECT_TRUE(d.Shuttle);
  EXPECT_TRUE(d.Return);
  ASSERT_EQ(d.Requirements.size(), 1u);
  EXPECT_EQ(d.Requirements[0].Stat, 54);
  EXPECT_EQ(d.Requirements[0].Operator, 2);
  EXPECT_EQ(d.RefusalMessage, "Not yet.");
  ASSERT_TRUE(d.Arrival);
  EXPECT_EQ(d.Arrival->Position, (vec3{5, 6, 7}));
  // Absent keys: no destination, no arrival.
  EXPECT_EQ(l.Doors[1].Destination, 0u);
  // The first door sets return to true, so this shows that the default is false and that nothing
  // carries over from one door to the next.
  EXPECT_FALSE(l.Doors[1].Return);
  EXPECT_FALSE(l.Doors[1].Arrival);
  ASSERT_EQ(l.Walls.size(), 1u);
  EXPECT_EQ(l.Walls[0].DestinationIndex, 1u);
  EXPECT_EQ(l.Walls[0].ArrivalEnd, (vec3{4, 5, 6}));
  ASSERT_EQ(l.Portals.size(), 1u);
  EXPECT_EQ(l.Portals[0].Polygon.size(), 3u);

  // A playfield or set absent from the file reads as no links.
  EXPECT_TRUE(linksOf(*t, targetLinkSet, 951).Doors.empty());
  // Three kinds of absence give the same empty result: playfield 951 is missing from a filled set,
  // "original" is present but empty, and "later" is no set in the text at all.
  EXPECT_TRUE(linksOf(*t, originalLinkSet, 950).Doors.empty());
  EXPECT_TRUE(linksOf(*t, "later", 950).Doors.empty());
}

TEST(ZoneLinks, Errors) {
  struct testCase {
    const char* name;
    std::string text;
    std::string message;
  };
  // Each message begins with "zone links: ", followed by the decoder's own text. The last two rows
  // give only that prefix, which leaves the detail open.
  const testCase cases[] = {
      {"unknown door key", "target: {950: {doors: [{id: 1, colour: red}]}}\n",
       "zone links: line 1: unknown key \"colour\""},
      {"unknown playfield key", "target:\n  950:\n    gates: []\n", "zone links: line 3: unknown key \"gates\""},
      {"unknown arrival key", "target: {950: {doors: [{id: 1, arrival: {position: [0, 0, 0], facing: 1}}]}}\n",
       "zone links: line 1: unknown key \"facing\""},
      {"second document", "target: {}\n---\noriginal: {}\n", "zone links: expected one YAML document"},
      {"no document", "# nothing\n", "zone links: end of input"},
      {"id out of range", "target: {950: {doors: [{id: -1}]}}\n",
       "zone links: line 1: cannot decode \"-1\" as an unsigned 32-bit integer"},
      {"position of two values", "target: {950: {doors: [{id: 1, position: [1, 2]}]}}\n", "zone links: "},
      {"not YAML", "target: [\n", "zone links: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = decodeZoneLinks(c.text);
    // There is an error to read only when decoding failed, so a text that decodes by mistake has
    // to end the test here.
    ASSERT_FALSE(t);
    // Only the start is compared, so "end of input" matches even if more words follow it.
    EXPECT_TRUE(t.error().message().starts_with(c.message)) << t.error().message();
  }
  // With no files at all, the error must still be recognisable as a missing file, so that a caller
  // can tell it from a malformed one.
  EXPECT_TRUE(is(readZoneLinks(embeddedFS::fromFiles({})).error(), fileNotExist()));
}

// The shipped links: the "original" set is the "target" set without what
// only the later client knows, and the doors the Parts name are there.
TEST(ZoneLinks, ShippedFile) {
  auto t = readZoneLinks(embeddedFiles().sub("assets"));
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(t->contains(targetLinkSet));
  ASSERT_TRUE(t->contains(originalLinkSet));
  const auto& target = t->find(targetLinkSet)->second;
  const auto& original = t->find(originalLinkSet)->second;
  // Equal sizes, together with the at() below finding every target playfield in original, prove
  // that both sets hold the same playfields.
  ASSERT_EQ(target.size(), original.size());
  for (const auto& [pf, links] : target) {
    SCOPED_TRACE(pf);
    const zoneLinks& o = original.at(pf);
    // This ends the test on a mismatch because the loop uses one index for both lists. It also
    // means that the doors must stand in the same order in both sets.
    ASSERT_EQ(o.Doors.size(), links.Doors.size());
    for (std::size_t i = 0; i < o.Doors.size(); ++i) {
      EXPECT_EQ(o.Doors[i].ID, links.Doors[i].ID);
      EXPECT_EQ(o.Doors[i].Destination, links.Doors[i].Destination);
      // The fields that original must leave out: shuttle, requirements and arrival. The id and
      // destination above have to agree.
      EXPECT_FALSE(o.Doors[i].Shuttle);
      EXPECT_TRUE(o.Doors[i].Requirements.empty());
      EXPECT_FALSE(o.Doors[i].Arrival);
    }
    EXPECT_EQ(o.Walls.size(), links.Walls.size());
  }
  // Door ids are gathered over all playfields, because the list below gives ids without saying
  // which playfield holds them.
  std::set<std::uint32_t> doors;
  for (const auto& [pf, links] : target) {
    for (const auto& d : links.Doors) doors.insert(d.ID);
  }
  // The built-in city doors and the catalog's special door.
  for (std::uint32_t id : {3222340289u, 3224961729u, 3223126556u, 3222733600u, 3221226655u, 3221226663u, 3221226652u,
                           3221226658u, 3221291513u}) {
    EXPECT_TRUE(doors.contains(id)) << id;
  }
}

}  // namespace
}  // namespace qv
