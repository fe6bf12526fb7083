// The game page's account box is a memory of whom this browser plays, and
// other tabs of the same browser change that: an idle tab asks again before
// acting on the character it shows, a tab whose session another tab took says
// what Play will do, and a returning visitor that was given back meanwhile
// (even while its page showed it) is told so and starts a new one.
#include "support/browser_harness.hpp"
#include "support/source_root.hpp"

#include "world_e2e.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::testing {
namespace {

// Runs browser scripts against a live server and compares the page texts they report with exact
// expected wording. A test starts the server from the worldE2E fixture, hands a script the page's
// address and a run label, and gets back one JSON report, keyed by the moments at which the script
// looked at the page. The checks then walk a table of those keys. State the browser can't show,
// such as a stored password, is prepared or read directly in the world database while the server
// is not running.
struct BrowserTabs : worldE2E {
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(ports.http) + "/"; }
  // A failed run yields an empty object, so a caller must assert that a key it needs is there
  // before using at(), which throws on a missing key. The failure is recorded with EXPECT because
  // gtest's ASSERT macros can't be used in a function that returns a value.
  nlohmann::json check(const std::string& script, const std::vector<std::string>& args) {
    const browserRun run = runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser" / script, args);
    EXPECT_EQ(run.status, 0) << run.output << run.errors << server->output();
    // Returning here keeps a failed script's report away from parse, which throws on text that is
    // not JSON.
    if (run.status != 0) return nlohmann::json::object();
    return nlohmann::json::parse(run.report);
  }
  static void expectTabScreenshots(const nlohmann::json& r) {
    for (const auto& shot : r.at("screenshots")) EXPECT_TRUE(std::filesystem::exists(shot.get<std::string>()));
  }
};

TEST_F(BrowserTabs, AnIdleTabAsksWhomThisBrowserPlaysBeforeKeepingOrChangingThePassword) {
  QV_SKIP_WITHOUT_BROWSER();
  ASSERT_NO_FATAL_FAILURE(start());
  const auto r = check("tabs_idle_account.mjs", {baseURL(), "tabs-idle"});
  ASSERT_TRUE(r.contains("front")) << server->output();
  // Just the prefix is compared, since the rest of the visitor's name is not known to this test.
  EXPECT_TRUE(r.at("stale").at("who").get<std::string>().starts_with("This browser's visitor is Visitor")) << r;
  // The label is both the key into the report and the trace shown when a check fails.
  struct step {
    std::string label;
    std::string answer;
    std::string who;
  };
  const std::vector<step> steps{
      {"keep", "Nothing was sent: this browser's character is now Alpha, changed in another tab.",
       "Signed in as Alpha."},
      {"password", "Nothing was sent: this browser's character is now Bravo, changed in another tab.",
       "Signed in as Bravo."},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.label);
    const auto& shown = r.at(s.label);
    EXPECT_EQ(shown.at("answer"), s.answer) << shown;
    EXPECT_EQ(shown.at("who"), s.who) << shown;
    EXPECT_EQ(shown.at("claim"), false) << shown;
    EXPECT_EQ(shown.at("change"), true) << shown;
  }
  EXPECT_EQ(r.at("staleAgain").at("who"), "Signed in as Alpha.") << r;
  // Back in front, the tab asks by itself.
  EXPECT_EQ(r.at("beforeFront").at("who"), "Signed in as Bravo.") << r;
  // Together with beforeFront this pins the change to the moment of coming to the front: the same
  // box reads Bravo before it and Alpha after it. The empty answer below shows that this refresh,
  // unlike the two refused steps, leaves no message.
  EXPECT_EQ(r.at("front").at("who"), "Signed in as Alpha.") << r;
  EXPECT_EQ(r.at("front").at("answer"), "") << r;
  // The idle tab sent nothing.
  EXPECT_EQ(r.at("posts"), nlohmann::json::array({"other claim", "other create", "other login"})) << r;
  EXPECT_TRUE(r.at("errors").empty()) << r;
  expectTabScreenshots(r);

  // Bravo's password is still the one it was created with.
  ASSERT_NO_FATAL_FAILURE(stop());
  // The database is read after the stop, so the row is what the server left behind for good.
  auto db = openWorld();
  ASSERT_TRUE(db);
  auto s = db->connect();
  ASSERT_TRUE(s) << s.error().message();
  auto stored = s->query("SELECT password_salt, password_hash FROM characters WHERE name='Bravo'");
  ASSERT_TRUE(stored) << stored.error().message();
  const auto row = stored->step();
  // Two conditions: the step did not fail, and it found a row.
  ASSERT_TRUE(row && *row);
  // The hash can't be turned back into a password, so the expected password is derived again with
  // the stored salt (column 0) and compared with the stored hash (column 1).
  const auto key = derivePasswordKey("secret3", stored->bytes(0));
  ASSERT_TRUE(key);
  EXPECT_EQ(blob(key->begin(), key->end()), stored->bytes(1));
}

TEST_F(BrowserTabs, ATabWhoseCharacterAnotherTabTookSaysWhatPlayWillDo) {
  QV_SKIP_WITHOUT_BROWSER();
  ASSERT_NO_FATAL_FAILURE(start());
  const auto r = check("tabs_play_here.mjs", {baseURL(), "tabs-play-here"});
  ASSERT_TRUE(r.contains("named")) << server->output();
  const std::string visitor = r.at("visitor");
  // Fatal, because the expected texts below are built from this name.
  ASSERT_TRUE(visitor.starts_with("Visitor")) << r;
  struct end {
    std::string label;
    std::string text;
    std::string idle;
    std::string who;
  };
  const std::string visitorLine =
      "This browser's visitor is " + visitor + ". Give it a name and a password to keep it.";
  // The wording depends on why the session ended. A character taken by another tab gives "here
  // again" and the warning about the other place; in the "changed" row the browser has switched to
  // Gamma, so Play offers plain "here" and the box already names Gamma.
  const std::vector<end> ends{
      {"movedAway", visitor + " is now played elsewhere, for example in another tab.",
       "Not in the world. Press Play to play " + visitor + " here again: it then leaves the other place.", visitorLine},
      {"movedBack", visitor + " is now played elsewhere, for example in another tab.",
       "Not in the world. Press Play to play " + visitor + " here again: it then leaves the other place.", visitorLine},
      {"changed", "This browser now plays Gamma: its character was changed in another tab.",
       "Not in the world. Press Play to play Gamma here.", "Signed in as Gamma."},
      {"named", "Gamma is now played elsewhere, for example in another tab.",
       "Not in the world. Press Play to play Gamma here again: it then leaves the other place.", "Signed in as Gamma."},
  };
  for (const end& e : ends) {
    SCOPED_TRACE(e.label);
    const auto& shown = r.at(e.label);
    EXPECT_EQ(shown.at("playing"), false) << shown;
    EXPECT_EQ(shown.at("endShown"), true) << shown;
    EXPECT_EQ(shown.at("endText"), e.text) << shown;
    EXPECT_EQ(shown.at("idle"), e.idle) << shown;
    EXPECT_EQ(shown.at("who"), e.who) << shown;
    EXPECT_EQ(shown.at("playDisabled"), false) << shown;
  }
  EXPECT_TRUE(r.at("errors").empty()) << r;
  expectTabScreenshots(r);
}

TEST_F(BrowserTabs, AVisitorGivenBackBeforePlayOrItsWorldSocketIsToldSoAndPlayStartsANewOne) {
  QV_SKIP_WITHOUT_BROWSER();
  // The name is passed to the script and is also the key of its result; the cookie is the plain
  // token, and the player is the id of the stored row.
  struct moment {
    std::string name;
    std::string cookie;
    std::uint32_t player;
    std::string visitor;
  };
  const std::vector<moment> moments{
      {"idle", "CCCCCCCCCCCCCCCCCCCCCCCCCC", 4302, "Visitorliru"},
      {"launch", "AAAAAAAAAAAAAAAAAAAAAAAAAA", 4300, "Visitorbafa"},
      {"socket", "BBBBBBBBBBBBBBBBBBBBBBBBBB", 4301, "Visitordeko"},
  };
  // The world is made and filled before the server starts, and the block below ends the database
  // handle's life before then too.
  ASSERT_NO_FATAL_FAILURE(makeWorld());
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    ASSERT_NO_FATAL_FAILURE(storeAdminSession(*db));
    for (const moment& m : moments) {
      ASSERT_NO_FATAL_FAILURE(
          storeCharacter(*db, m.player, m.visitor, "unused", {{"browser_token_hash", sha256Hex(m.cookie)}}));
      // Replaces the password that storeCharacter was given with an empty salt and hash, leaving a
      // character without a password. exec returns an error that is false on success, hence
      // ASSERT_FALSE.
      ASSERT_FALSE(db->exec("UPDATE characters SET password_salt=X'', password_hash=X'' WHERE id=?", m.player));
    }
  }
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::string> args{baseURL(), "visitor-expired"};
  // Flattens the table into name, cookie and id triples after the two leading arguments, eleven
  // arguments in all; the script depends on this order.
  for (const moment& m : moments) {
    args.push_back(m.name);
    args.push_back(m.cookie);
    args.push_back(std::to_string(m.player));
  }
  const auto r = check("visitor_expired.mjs", args);
  ASSERT_TRUE(r.contains("socket")) << server->output();
  for (const moment& m : moments) {
    SCOPED_TRACE(m.name);
    const auto& shown = r.at(m.name);
    // 303 is the HTTP redirect "See Other", so here it is the expected answer and not an error.
    EXPECT_EQ(shown.at("deleted"), 303) << shown;
    EXPECT_EQ(shown.at("before").at("who"),
              "This browser's visitor is " + m.visitor + ". Give it a name and a password to keep it.")
        << shown;
    const auto& gone = shown.at("gone");
    EXPECT_EQ(gone.at("endShown"), true) << shown;
    EXPECT_EQ(gone.at("endText"), "Your visitor " + m.visitor + " has expired and no longer exists.") << shown;
    EXPECT_EQ(gone.at("idle"), "Not in the world. Press Play to start a new visitor.") << shown;
    EXPECT_EQ(gone.at("who"), "Your visitor " + m.visitor +
                                  " has expired. Play starts a new visitor, or log in or create a character here.")
        << shown;
    EXPECT_EQ(gone.at("playDisabled"), false) << shown;
    // Play made a new visitor, which this browser now plays.
    const std::string name = shown.at("again").at("name");
    // The second condition matters: the expired visitor's name also starts with "Visitor", so the
    // prefix alone would accept getting the old one back.
    EXPECT_TRUE(name.starts_with("Visitor") && name != m.visitor) << shown;
    EXPECT_EQ(shown.at("again").at("who"),
              "Playing as the visitor " + name + ". Give it a name and a password to keep it.")
        << shown;
  }
  EXPECT_TRUE(r.at("errors").empty()) << r;
  expectTabScreenshots(r);
}

}  // namespace
}  // namespace qv::testing
