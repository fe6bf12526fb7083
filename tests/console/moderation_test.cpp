// Kicks and bans from the console without a running world: the stored
// changes, the answers, and the IP bans page with its canonical addresses.
#include "console_fixture.hpp"

namespace qv {
namespace {

// Players 5 and 6 are stored with an IPv4 and an IPv6 address. The guard has a row in characters
// but none in players, so it can serve as an id that exists without being a player.
struct Moderation : consoleTest {
  std::string session;
  void SetUp() override {
    consoleTest::SetUp();
    srv->databaseWriter = world.writer;
    ASSERT_FALSE(db->exec("INSERT INTO characters (id, name) VALUES (5, 'Ossel'), (6, 'Brin'), (1000001, 'Guard')"));
    ASSERT_FALSE(db->exec("INSERT INTO players (id, last_ip) VALUES (5, '10.0.0.1'), (6, '2001:db8::1')"));
    start();
    session = setUp();
  }
  // Sends the form with the administrator's session; the test of missing rights calls post itself
  // to leave the session out.
  httpResponse act(const std::string& target, const std::string& body = "") { return post(target, body, session); }
  // Joins the banned addresses in text order, so one comparison checks both which are stored and
  // how many.
  std::string bannedIPs() {
    std::string out;
    EXPECT_FALSE(db->forEach("SELECT ip FROM ip_bans ORDER BY ip", [&](const statement& row) {
      out += row.text(0) + ";";
      return error();
    }));
    return out;
  }
};

// The cases show the order of the checks: an unknown player is 404 even with a well-formed
// address, a malformed address is 400, and a valid address other than the stored one is 409. That
// last check keeps a page loaded earlier from banning an address the player no longer has.
TEST_F(Moderation, RefusalsStoreNothing) {
  struct refusal {
    std::string target;
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<refusal> refusals = {
      {"/admin/players/0/kick", "", 404, "404 page not found"},
      {"/admin/players/1000001/ban", "", 404, "404 page not found"},
      {"/admin/players/abc/unban", "", 404, "404 page not found"},
      {"/admin/players/7/ban", "", 404, "404 page not found"},
      {"/admin/players/7/kick", "", 404, "404 page not found"},
      {"/admin/players/7/ban-ip", "ip=10.0.0.1", 404, "404 page not found"},
      {"/admin/players/5/ban-ip", "ip=10.0.0.999", 400, "Invalid IP address"},
      {"/admin/players/5/ban-ip", "ip=host.example", 400, "Invalid IP address"},
      {"/admin/players/5/ban-ip", "", 400, "Invalid IP address"},
      {"/admin/players/5/ban-ip", "ip=10.0.0.2", 409, "The player's address changed. Reload the player page."},
      {"/admin/ip-bans/unban", "ip=nonsense", 400, "Invalid IP address"},
  };
  for (const auto& r : refusals) {
    const httpResponse res = act(r.target, r.body);
    EXPECT_EQ(res.status, r.status) << r.target << " " << r.body;
    EXPECT_TRUE(contains(res.body, r.text)) << r.target << "\n" << res.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_bans"), 0);
  EXPECT_EQ(bannedIPs(), "");
  // A player whose stored address is empty can never be matched.
  ASSERT_FALSE(db->exec("UPDATE players SET last_ip = '' WHERE id = 5"));
  // This address matched the row until it was emptied, so the 409 comes from the empty value.
  EXPECT_EQ(act("/admin/players/5/ban-ip", "ip=10.0.0.1").status, 409);
  EXPECT_EQ(bannedIPs(), "");
}

// Repeating an action is no error: the second ban and the second unban redirect like the first.
// The sequence ends with a ban, which must leave exactly one row, and one more unban must leave
// none.
TEST_F(Moderation, BanUnbanAndKickRedirectToThePlayerPage) {
  for (const char* action : {"kick", "ban", "ban", "unban", "unban", "ban"}) {
    const httpResponse res = act(std::string("/admin/players/5/") + action);
    EXPECT_EQ(res.status, 303) << action << ": " << res.body;
    EXPECT_EQ(res.header("Location"), "/admin/players/5") << action;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_bans WHERE player_id = 5"), 1);
  EXPECT_EQ(act("/admin/players/5/unban").status, 303);
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_bans"), 0);
}

TEST_F(Moderation, AddressBansAreStoredAndLiftedInCanonicalForm) {
  // The IPv4-mapped spelling of the stored address stores the dotted form.
  EXPECT_EQ(act("/admin/players/5/ban-ip", "ip=%3A%3Affff%3A10.0.0.1").status, 303);
  // The long spelling in capitals names the same address as the stored 2001:db8::1, so it passes
  // the comparison with the player's address and is stored in the short form.
  EXPECT_EQ(act("/admin/players/6/ban-ip", "ip=2001%3A0DB8%3A0%3A0%3A0%3A0%3A0%3A1").status, 303);
  EXPECT_EQ(act("/admin/players/6/ban-ip", "ip=2001%3Adb8%3A%3A1").status, 303) << "a second ban is no error";
  EXPECT_EQ(bannedIPs(), "10.0.0.1;2001:db8::1;");

  httpResponse page = get("/admin/ip-bans", session);
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(contains(page.body, "<h1>IP bans</h1>"));
  EXPECT_TRUE(contains(page.body,
                       "<form method='post' action='admin/ip-bans/unban'><button name='ip' value='2001:db8::1'>Unban "
                       "2001:db8::1</button></form>"))
      << page.body;

  // The two bans are lifted by spellings other than the stored ones. The third address was never
  // banned, and lifting it redirects all the same.
  for (const char* spelling : {"2001%3Adb8%3A0%3A%3A0%3A1", "%3A%3Affff%3A10.0.0.1", "10.0.0.77"}) {
    const httpResponse res = act("/admin/ip-bans/unban", std::string("ip=") + spelling);
    EXPECT_EQ(res.status, 303) << spelling;
    EXPECT_EQ(res.header("Location"), "/admin/ip-bans");
  }
  EXPECT_EQ(bannedIPs(), "");
  page = get("/admin/ip-bans", session);
  EXPECT_TRUE(contains(page.body, "<p>No banned IP addresses.</p>")) << page.body;
}

// The same kind of requests without a session: the ban must not end in its usual redirect to the
// player's page, and no player ban may be stored.
TEST_F(Moderation, TheActionsNeedAnAdministrator) {
  for (const char* target : {"/admin/players/5/ban", "/admin/ip-bans/unban"}) {
    const httpResponse res = post(target, "ip=10.0.0.1");
    EXPECT_NE(res.status, 200) << target;
    EXPECT_NE(res.header("Location"), "/admin/players/5") << target;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM player_bans"), 0);
}

}  // namespace
}  // namespace qv
