// A visitor's first world join: the character made and stored for its
// reserved id, once only, and the refusals that leave its launch pending.
#include "session/browser_launch.hpp"
#include "session/visitor_names.hpp"

#include "database/identities.hpp"
#include "support/shipped_content.hpp"
#include "world/browser_visitors.hpp"
#include "world/character_record.hpp"
#include "world/character_stats.hpp"
#include "world/world_runtime.hpp"

#include "database/world_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

const std::string visitorCredential(64, 'a');

// The coordinator holds the clock's address and the visitor list measures expiry by it, so a test
// can age a launch with clk.advance. clk is declared first because members are destroyed in
// reverse order, which lets the clock outlive its users.
struct BrowserLaunch : worldTest {
  manualClock clk;
  worldCoordinator coordinator;
  worldClient client;

  void SetUp() override {
    worldTest::SetUp();
    auto tables = std::make_shared<statContent>();
    tables->breedBase[1] = {6, 6, 6, 6, 6, 6};
    coordinator.db = db;
    coordinator.databaseWriter = world.writer;
    coordinator.clock = &clk;
    // The fixed seed makes the draws repeatable; the last test depends on this exact value to
    // predict the first name.
    coordinator.random = std::make_shared<randomSource>(3);
    coordinator.statTables = tables;
    coordinator.content = &shippedContent();
    coordinator.identities = std::make_shared<worldIdentities>();
    coordinator.identities->items = 100;
    coordinator.browserVisitors = std::make_shared<browserVisitorList>(clk);
    client.browserTokenHash = visitorCredential;
    // An IPv4 address in its mapped IPv6 form, with brackets and port. The tests expect the bare
    // IPv4 text in last_ip and match it against ip_bans, so the rest has to be stripped.
    client.remoteAddress = "[::ffff:10.1.2.3]:5555";
  }
};

TEST_F(BrowserLaunch, FirstJoinStoresTheVisitorOnceWithItsEquipment) {
  coordinator.browserVisitors->add(visitorCredential, 77);
  auto made = completeBrowserLaunch(coordinator, 77, client);
  ASSERT_TRUE(made) << made.error().message();
  // The result has two levels: an error means the join was refused or failed, while success with
  // an empty value means there was no launch to complete.
  ASSERT_TRUE(*made);
  const character& c = **made;
  EXPECT_EQ(c.id, 77u);
  EXPECT_TRUE(c.name.starts_with("Visitor"));
  EXPECT_EQ(c.browserTokenHash, visitorCredential);
  EXPECT_EQ(c.playfield, 705u);
  for (int axis : {0, 2}) {
    const float centre = axis == 0 ? 960.0f : 510.0f;
    EXPECT_LE(std::fabs(c.position[axis] - centre), 3.0f);
    // The offset from the centre has to be a multiple of 1/8: 961.375 gives 1.375 * 8 = 11, a
    // whole number. Eighths are exact in a float of this size, so no tolerance is needed.
    const float eighths = (c.position[axis] - centre) * 8.0f;
    EXPECT_EQ(eighths, std::round(eighths));
  }
  EXPECT_EQ(c.position[1], 16.5f);
  // A turn of 225 degrees about y: the sine of 112.5 degrees is 0.92388 and its cosine is
  // -0.38268.
  EXPECT_EQ(c.rotation, (quaternion{0, 0.9238795f, 0, -0.3826834f}));
  const appearanceFields looks = unpackAppearance(c.appearance);
  EXPECT_EQ(looks.Breed, 1);
  EXPECT_EQ(looks.Side, 2);
  EXPECT_EQ(looks.Fatness, 1);
  EXPECT_TRUE(looks.Sex == 2 || looks.Sex == 3);
  bool headMatches = false;
  // The sex may come out as 2 or 3, so the head can't be one fixed number; it has to be a table
  // entry that agrees with the character's breed, sex and race.
  for (const PlayerHead& h : shippedContent().PlayerAppearances.Heads)
    headMatches |= h.Mesh == c.headMesh && h.Breed == 1 && h.Sex == looks.Sex && h.Race == looks.Race;
  EXPECT_TRUE(headMatches);
  EXPECT_EQ(c.level, 1);
  EXPECT_EQ(c.profession, 1);
  EXPECT_TRUE(c.running);
  EXPECT_EQ(c.health, maximumHealth(*coordinator.statTables, c));

  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id=77 AND length(password_salt)=0 AND "
                  "length(password_hash)=0 AND name LIKE 'Visitor%'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM players WHERE id=77 AND last_ip='10.1.2.3'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM item_locations WHERE player_id=77 AND slot BETWEEN 64 AND 70"), 7);
  // A stack is one row with a count, so 25 and 3 units make two rows, not 28.
  EXPECT_EQ(count("SELECT count(*) FROM items i JOIN item_locations l ON l.item_id=i.id WHERE l.player_id=77 AND "
                  "((i.template=116628 AND i.count=25) OR (i.template=116629 AND i.count=3))"),
            2);
  // 0 means that the credential has no pending launch: completing it removed the entry.
  EXPECT_EQ(coordinator.browserVisitors->lookup(visitorCredential), 0u);

  // Another connection of the same browser finds the launch completed.
  auto again = completeBrowserLaunch(coordinator, 77, client);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(count("SELECT count(*) FROM characters"), 1);
}

TEST_F(BrowserLaunch, NothingIsMadeForAnExpiredOtherOrBannedLaunch) {
  coordinator.browserVisitors->add(visitorCredential, 80);
  // Another id than the one reserved, or id 0.
  for (std::uint32_t id : {81u, 0u}) {
    auto none = completeBrowserLaunch(coordinator, id, client);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  // A banned address: refused, and the launch stays pending.
  ASSERT_FALSE(db->exec("INSERT INTO ip_bans (ip) VALUES ('10.1.2.3')"));
  auto banned = completeBrowserLaunch(coordinator, 80, client);
  ASSERT_FALSE(banned);
  EXPECT_EQ(banned.error().message(), "Game access is banned.");
  EXPECT_EQ(coordinator.browserVisitors->lookup(visitorCredential), 80u);
  // A storage failure (the id is taken) leaves it pending too.
  ASSERT_FALSE(db->exec("DELETE FROM ip_bans"));
  // This row makes storing character 80 fail. The pending entry survives and no item rows remain,
  // so the failed attempt leaves nothing half made.
  ASSERT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (80, 'Squatter')"));
  auto failed = completeBrowserLaunch(coordinator, 80, client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(coordinator.browserVisitors->lookup(visitorCredential), 80u);
  EXPECT_EQ(count("SELECT count(*) FROM item_locations"), 0);
  // After the hour the entry is gone and nothing is made; its id may be
  // given back, once.
  EXPECT_TRUE(coordinator.browserVisitors->takeExpired().empty());
  clk.advance(std::chrono::hours(1) + std::chrono::seconds(1));
  // Character 80 still exists here, yet the call succeeds with nothing instead of failing as
  // before: the expiry is decided before anything is stored.
  auto expired = completeBrowserLaunch(coordinator, 80, client);
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);
  // The refused join didn't use up the expired id; it is handed out here once, and the next call
  // returns nothing.
  EXPECT_EQ(coordinator.browserVisitors->takeExpired(), std::vector<std::uint32_t>{80});
  EXPECT_TRUE(coordinator.browserVisitors->takeExpired().empty());
}

TEST_F(BrowserLaunch, AVisitorNameInUseIsDrawnAgain) {
  // The same seed draws the same first name: store it first.
  randomSource copy(3);
  const std::string first = randomVisitorName(copy);
  ASSERT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (5, ?)", first));
  character c;
  c.id = 90;
  c.playfield = 705;
  c.rotation = {0, 0, 0, 1};
  c.level = 1;
  c.profession = 1;
  c.appearance = packed(appearanceFields{.Race = 1, .Fatness = 1, .Breed = 1, .Sex = 2, .Side = 2, .Head = 0});
  // Saving directly makes the name the first draw from the seed, so it collides with the stored
  // one. saveVisitor writes the name it settled on back into c.
  ASSERT_FALSE(saveVisitor(coordinator, c, "not an address"));
  EXPECT_NE(c.name, first);
  EXPECT_EQ(count("SELECT count(*) FROM characters WHERE id=90 AND name <> ''"), 1);
  // An address without a port stores an empty last address.
  EXPECT_EQ(count("SELECT count(*) FROM players WHERE id=90 AND last_ip=''"), 1);
}

}  // namespace
}  // namespace qv
