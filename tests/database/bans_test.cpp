// Game access bans and the canonical address form they are compared in.
#include "database/bans.hpp"

#include "database/database.hpp"

#include "database_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(PeerIP, CanonicalFormsOfRemoteAddresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.2.3.4:5", "1.2.3.4"},
      {"[::ffff:1.2.3.4]:5", "1.2.3.4"},
      {"[::FFFF:0102:0304]:5", "1.2.3.4"},
      {"[::1]:7500", "::1"},
      {"[2001:DB8:0:0:0:0:0:1]:1", "2001:db8::1"},
      {"[2001:db8:0:1:1:1:1:1]:1", "2001:db8:0:1:1:1:1:1"},  // one zero group is never "::"
      {"[2001:0:0:1:0:0:0:1]:1", "2001:0:0:1::1"},           // the longest run
      {"[2001:db8:0:0:1:0:0:1]:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"[::]:1", "::"},
      {"[::1.2.3.4]:1", "::102:304"},
      {"1.2.3.4", ""},            // no port
      {"::1", ""},                // no port (an IPv6 host needs brackets)
      {"localhost:80", ""},       // a host name
      {"[fe80::1%eth0]:80", ""},  // a zone suffix
      {"01.2.3.4:5", ""},         // not a literal address
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(peerIP(in), want) << in;
}

struct Bans : tempDirTest {
  worldDatabase w;
  std::shared_ptr<database> db;
  void SetUp() override {
    tempDirTest::SetUp();
    auto migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR);
    ASSERT_TRUE(migrations) << migrations.error();
    openDatabaseOptions o;
    o.migrations = *migrations;
    o.dataDir = (dir / "data").string();
    auto opened = openDatabase(w, o);
    ASSERT_TRUE(opened) << opened.error();
    db = *opened;
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (7, 'Banned'), (8, 'Free')"));
    ASSERT_FALSE(db->exec("INSERT INTO players (id) VALUES (7), (8)"));
    ASSERT_FALSE(db->exec("INSERT INTO player_bans (player_id) VALUES (7)"));
    ASSERT_FALSE(db->exec("INSERT INTO ip_bans (ip) VALUES ('10.0.0.9'), ('2001:db8::1')"));
  }
  void TearDown() override {
    db.reset();
    EXPECT_FALSE(closeDatabase(w));
    tempDirTest::TearDown();
  }
};

TEST_F(Bans, APlayerOrAnAddressInTheTablesIsRefused) {
  struct banCase {
    std::uint32_t player;
    std::string address;
    bool banned;
  };
  const std::vector<banCase> cases = {
      {0, "10.0.0.1:4000", false},      {8, "10.0.0.1:4000", false},
      {7, "10.0.0.1:4000", true},        // a banned player from any address
      {7, "localhost:4000", true},       // no canonical address: the player is still checked
      {0, "10.0.0.9:4000", true},        // anyone from a banned address
      {8, "[::ffff:10.0.0.9]:1", true},  // the mapped form of a banned IPv4 address
      {0, "[2001:db8:0::1]:1", true},    // another spelling of a banned IPv6 address
      {0, "10.0.0.9", false},            // no port: no address to match
  };
  for (const auto& c : cases) {
    const error err = checkGameBan(*db, c.player, c.address);
    if (c.banned) {
      EXPECT_TRUE(is(err, gameAccessBanned())) << c.player << " " << c.address << ": " << err;
      EXPECT_EQ(err.message(), "Game access is banned.");
    } else {
      EXPECT_FALSE(err) << c.player << " " << c.address << ": " << err;
    }
  }
}

TEST_F(Bans, AnEmptyAddressRowMatchesNoUnparsableAddress) {
  ASSERT_FALSE(db->exec("INSERT INTO ip_bans (ip) VALUES ('')"));
  EXPECT_FALSE(checkGameBan(*db, 0, "localhost:1"));
}

TEST_F(Bans, AQueryErrorIsReturnedAsItIs) {
  ASSERT_FALSE(db->exec("DROP TABLE ip_bans"));
  const error err = checkGameBan(*db, 0, "10.0.0.1:1");
  ASSERT_TRUE(err);
  EXPECT_FALSE(is(err, gameAccessBanned()));
  EXPECT_NE(err.message().find("ip_bans"), std::string::npos) << err;
}

}  // namespace
}  // namespace qv
