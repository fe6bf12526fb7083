// A player's password set from the console: only for adopted players.
#include "console_fixture.hpp"

namespace qv {
namespace {

using PlayerPassword = consoleTest;

// Checks who may be given a new password and what is stored when it works. The players are
// inserted only into the database, never into the zone, so the form is served from the stored rows
// alone. Refusals run first and must leave the visitor's row untouched; then the adopted player's
// password is changed and the lengths of the stored values are read back.
TEST_F(PlayerPassword, OnlyAdoptedPlayersGetANewPassword) {
  // One-byte salt and hash make 5 and 1000001 adopted, empty ones make 6 a visitor. 1000001 has a
  // password too and is still answered with 404.
  ASSERT_FALSE(
      db->exec("INSERT INTO characters (id, name, password_salt, password_hash) VALUES "
               "(5, 'Ad<o>pted', X'00', X'01'), (6, 'Visitor', X'', X''), (1000001, 'Guard', X'00', X'01')"));
  start();
  const std::string session = setUp();
  struct refusal {
    std::string method;
    std::string target;
    int status;
    std::string text;
  };
  const std::vector<refusal> refusals = {
      {"GET", "/admin/players/1000001/password", 404, "404 page not found"},
      {"GET", "/admin/players/7/password", 404, "404 page not found"},
      {"GET", "/admin/players/4294967296/password", 404, "404 page not found"},
      {"GET", "/admin/players/6/password", 409, "<p>This player has not been adopted.</p><a href='admin/players/6'>"},
      {"POST", "/admin/players/6/password", 409, "This player has not been adopted."},
      {"POST", "/admin/players/5/password", 400,
       "<p>Ad&lt;o&gt;pted</p><p class='error' role='alert'>Use a password of at least 5 characters and at most "
       "1024 bytes.</p>"},
  };
  // The same four-character password goes with each request. Player 6 gets 409 for it and not 400,
  // so adoption is judged before the password's length.
  for (const auto& r : refusals) {
    const httpResponse res = serve({.method = r.method,
                                    .target = r.target,
                                    .body = "password=abcd",
                                    .headers = {{"Cookie", "qv_admin=" + session}}});
    EXPECT_EQ(res.status, r.status) << r.method << " " << r.target;
    EXPECT_TRUE(contains(res.body, r.text)) << r.target << "\n" << res.body;
  }
  EXPECT_EQ(count("SELECT length(password_hash) FROM characters WHERE id = 6"), 0);

  auto res = get("/admin/players/5/password", session);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(contains(res.body, "<a href='admin/players' aria-current='page'>Players</a>"));
  res = post("/admin/players/5/password", "password=newsecret", session);
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(res.header("Location"), "/admin/players/5?password=saved");
  // The hash had one byte before and the salt likewise, so lengths of 32 and 16 show that both
  // were written anew.
  EXPECT_EQ(count("SELECT length(password_hash) FROM characters WHERE id = 5"), 32);
  EXPECT_EQ(count("SELECT length(password_salt) FROM characters WHERE id = 5"), 16);
}

}  // namespace
}  // namespace qv
