// The game page's account form as a new person meets it, in a real browser
// against the real server: the rules checked on the page before any
// character is made, a name in use costing no visitor, a full world and
// refused world sockets answered in words within a few tries, an idle page
// whose character another browser took, and two browsers that log in to one
// character at once.
#include "support/browser_harness.hpp"
#include "support/http_client.hpp"
#include "support/source_root.hpp"
#include "support/websocket_client.hpp"

#include "world_e2e.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {
namespace {

constexpr std::string_view nameRule =
    "Use a name of 4-12 letters or digits, with at least four initial letters and digits only at the end.";
constexpr std::string_view shortPassword = "Use a password of at least 5 characters and at most 1024 bytes.";
constexpr std::string_view differentPasswords = "The passwords differ: type the same password twice.";

struct AccountForm : worldE2E {
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(ports.http) + "/"; }
  nlohmann::json check(const std::string& script, const std::vector<std::string>& args) {
    const browserRun run = runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser" / script, args);
    EXPECT_EQ(run.status, 0) << run.output << run.errors << server->output();
    if (run.status != 0) return nlohmann::json::object();
    return nlohmann::json::parse(run.report);
  }
  static void expectScreenshots(const nlohmann::json& r) {
    for (const auto& shot : r.at("screenshots")) EXPECT_TRUE(std::filesystem::exists(shot.get<std::string>()));
  }
  // The stored characters of the stopped server.
  std::string storedCharacters() { return storedText("SELECT count(*) FROM characters WHERE id<1000000"); }
};

TEST_F(AccountForm, TheRulesAreCheckedOnThePageAndANameInUseCostsNoVisitor) {
  QV_SKIP_WITHOUT_BROWSER();
  ASSERT_NO_FATAL_FAILURE(makeWorld());
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    ASSERT_NO_FATAL_FAILURE(storeCharacter(*db, 4100, "Holder", "secret1"));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  const auto r = check("account_checks.mjs", {baseURL(), "Holder", "account-checks"});
  ASSERT_TRUE(r.contains("again")) << server->output();
  EXPECT_NE(r.at("rules").at("account-name").get<std::string>().find("4-12 letters or digits"), std::string::npos) << r;
  EXPECT_NE(r.at("rules").at("account-password").get<std::string>().find("at least 5 characters"), std::string::npos)
      << r;
  EXPECT_TRUE(r.at("fresh").at("who").get<std::string>().starts_with("No character yet")) << r;

  struct refusal {
    std::string label;
    std::string_view answer;
    std::string field;
  };
  const std::vector<refusal> refusals{
      {"empty login", nameRule, "account-name"},
      {"digit among the first four", nameRule, "account-name"},
      {"thirteen letters", nameRule, "account-name"},
      {"letter after a digit", nameRule, "account-name"},
      {"overlong password", "Use a password of at most 1024 bytes.", "account-password"},
      {"short new password", shortPassword, "account-password"},
      {"passwords differ", differentPasswords, "account-password-again"},
      {"no second password", differentPasswords, "account-password-again"},
  };
  for (const refusal& c : refusals) {
    SCOPED_TRACE(c.label);
    const auto& shown = r.at("refused").at(c.label);
    EXPECT_EQ(shown.at("answer"), c.answer) << shown;
    EXPECT_EQ(shown.at("invalid"), nlohmann::json::array({c.field})) << shown;
    EXPECT_EQ(shown.at("focused"), c.field) << shown;
    EXPECT_TRUE(shown.at("who").get<std::string>().starts_with("No character yet")) << shown;
    EXPECT_EQ(shown.at("buttonsDisabled"), 0) << shown;
  }
  // Nothing left the page for them: no launch, no socket, no account request.
  EXPECT_TRUE(r.at("afterRefusals").at("sent").empty()) << r;
  EXPECT_EQ(r.at("afterRefusals").at("sockets"), 0) << r;

  // A name in use is the server's to know: a creation needs no character
  // of this browser's own, so asking makes no visitor, opens no socket.
  const auto& first = r.at("first");
  EXPECT_EQ(first.at("answer"), "That player name is already in use.") << r;
  EXPECT_TRUE(first.at("who").get<std::string>().starts_with("No character yet")) << r;
  EXPECT_EQ(first.at("invalid"), nlohmann::json::array()) << r;
  EXPECT_EQ(r.at("afterFirst").at("sent"), nlohmann::json::array({"/browser-account/create"})) << r;
  EXPECT_EQ(r.at("afterFirst").at("sockets"), 0) << r;
  EXPECT_EQ(r.at("again").at("answer"), "That player name is already in use.") << r;
  EXPECT_EQ(r.at("again").at("who"), first.at("who")) << r;
  EXPECT_EQ(r.at("afterAgain").at("sent"),
            nlohmann::json::array({"/browser-account/create", "/browser-account/create"}))
      << r;
  EXPECT_EQ(r.at("afterAgain").at("sockets"), 0) << r;
  EXPECT_TRUE(r.at("errors").empty()) << r;
  expectScreenshots(r);

  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(storedCharacters(), "1");  // Holder alone
}

TEST_F(AccountForm, AFullWorldStillShowsTheGamePageWhichSaysSo) {
  QV_SKIP_WITHOUT_BROWSER();
  ASSERT_NO_FATAL_FAILURE(start({"-max-players=1"}));
  gameClient inside = enterReady(newCharacter());
  // A program asking for the page keeps the plain refusal.
  const auto plain = httpGet(ports.http, "/");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->status, 503);
  EXPECT_EQ(plain->body, "Server full. Please try again later.\n");

  const auto r = check("account_full.mjs", {baseURL(), "account-full"});
  ASSERT_TRUE(r.contains("play")) << server->output();
  const auto& loaded = r.at("loaded");
  EXPECT_EQ(loaded.at("status"), 503) << r;
  EXPECT_EQ(loaded.at("title"), "Vorlund in the browser") << r;
  EXPECT_EQ(loaded.at("noticeShown"), true) << r;
  EXPECT_NE(loaded.at("notice").get<std::string>().find("Server full. Please try again later."), std::string::npos)
      << r;
  EXPECT_EQ(loaded.at("loader"), "Ready.") << r;
  // Logging in needs no place in the world: the account is asked at once.
  EXPECT_EQ(r.at("login").at("answer"), "Incorrect player name or password.") << r;
  EXPECT_EQ(r.at("login").at("buttonsDisabled"), 0) << r;
  EXPECT_EQ(r.at("play").at("status"), "Could not start playing: Server full. Please try again later.") << r;
  EXPECT_EQ(r.at("play").at("playDisabled"), false) << r;
  EXPECT_TRUE(r.at("errors").empty()) << r;
  expectScreenshots(r);
  inside.close();
}

TEST_F(AccountForm, PlaysRefusedForTheAddresssSocketsSpendNoneOfItsNewCharacters) {
  QV_SKIP_WITHOUT_BROWSER();
  const std::string cookie = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  ASSERT_NO_FATAL_FAILURE(makeWorld());
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    ASSERT_NO_FATAL_FAILURE(
        storeCharacter(*db, 4100, "Holder", "secret1", {{"browser_token_hash", sha256Hex(cookie)}}));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  // Another browser at the page's address holds every world socket it may.
  std::vector<wsClient> held;
  for (int i = 0; i < 17; ++i) {
    wsOptions o;
    o.path = "/browser-world";
    o.source = "127.0.0.1";
    o.headers.emplace_back("Cookie", "qv_client=" + cookie);
    auto c = wsClient::connect(ports.http, o);
    ASSERT_TRUE(c) << c.error().message();
    if (i < 16) {
      ASSERT_TRUE(c->open()) << i << " " << c->status << " " << c->body;
      held.push_back(std::move(*c));
    } else {
      ASSERT_EQ(c->status, 503) << c->body;
    }
  }
  constexpr int plays = 3;
  const auto r = check("account_refused_socket.mjs", {baseURL(), "account-refused-socket", std::to_string(plays)});
  ASSERT_TRUE(r.contains("play")) << server->output();
  EXPECT_EQ(r.at("login").at("answer"), "Incorrect player name or password.") << r;
  EXPECT_EQ(r.at("login").at("buttonsDisabled"), 0) << r;
  ASSERT_EQ(r.at("play").size(), static_cast<std::size_t>(plays)) << r;
  for (const auto& play : r.at("play")) {
    EXPECT_EQ(play.at("status"), "Could not start playing: Too many connections from this address.") << r;
    EXPECT_EQ(play.at("playDisabled"), false) << r;
  }
  EXPECT_TRUE(r.at("errors").empty()) << r;
  expectScreenshots(r);
  // Those Plays made no visitor and spent none of the address's new
  // characters: with the sockets closed, it still has its whole burst.
  held.clear();
  int launched = 0;
  for (int tries = 0; launched <= 10 && tries < 200; ++tries) {
    const auto reply = httpExchangeFrom(
        "127.0.0.1", ports.http,
        "POST /browser-launch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reply) << reply.error().message();
    if (reply->body.starts_with("Too many connections")) {
      // The closed sockets are not all let go yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (reply->status != 200) {
      EXPECT_EQ(reply->status, 503) << reply->body;
      EXPECT_TRUE(reply->body.starts_with("Too many new characters from this address; try again in about "))
          << reply->body;
      break;
    }
    ++launched;
  }
  EXPECT_EQ(launched, 10);
}

// Ten people at one address press Play; the owner of a named character
// opens a fresh browser there: the right password plays the character,
// since logging in makes no visitor. The next newcomer's Play is refused for
// the address's new characters, and the page offers Log in beside it.
TEST_F(AccountForm, AtAnAddressWhoseAllowanceIsSpentTheRightPasswordStillPlaysItsCharacter) {
  QV_SKIP_WITHOUT_BROWSER();
  ASSERT_NO_FATAL_FAILURE(makeWorld());
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    ASSERT_NO_FATAL_FAILURE(storeCharacter(*db, 4100, "Owner", "secret1"));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  const auto r = check("spent_address.mjs", {baseURL(), "Owner", "secret1", "10", "spent-address"});
  ASSERT_TRUE(r.contains("refused")) << server->output();
  ASSERT_EQ(r.at("visitors").size(), 10u) << r;
  for (const auto& v : r.at("visitors")) EXPECT_TRUE(v.get<std::string>().starts_with("Visitor")) << r;
  EXPECT_EQ(r.at("login").at("answer"), "Signed in.") << r << server->output();
  EXPECT_EQ(r.at("login").value("playing", ""), "Owner") << r;
  const auto& refused = r.at("refused");
  EXPECT_TRUE(refused.at("status").get<std::string>().starts_with(
      "Could not start playing: Too many new characters from this address; try again in about "))
      << r;
  EXPECT_TRUE(
      refused.at("idle").get<std::string>().ends_with("A character with a password can still play here: Log in"))
      << r;
  EXPECT_EQ(refused.at("offer"), true) << r;
  EXPECT_EQ(refused.value("focused", ""), "account-name") << r;
  EXPECT_EQ(refused.at("playDisabled"), false) << r;
  EXPECT_TRUE(r.at("errors").empty()) << r;
  expectScreenshots(r);
  ASSERT_NO_FATAL_FAILURE(stop());
  // Owner and the ten visitors: nothing was made for the login.
  EXPECT_EQ(storedCharacters(), "11");
}

TEST_F(AccountForm, AnIdlePageWhoseCharacterWasTakenAsksWhoItIsAndTriesOnceMore) {
  QV_SKIP_WITHOUT_BROWSER();
  ASSERT_NO_FATAL_FAILURE(start());
  const auto r = check("account_lost.mjs", {baseURL(), "account-lost"});
  ASSERT_TRUE(r.contains("password")) << server->output();
  EXPECT_EQ(r.at("stale").at("who"), "Signed in as Idler.") << r;
  // Logging in again needs no character of this browser's own: done at once.
  EXPECT_EQ(r.at("relogin").at("answer"), "Signed in.") << r;
  EXPECT_EQ(r.at("back").at("name"), "Idler") << r;
  EXPECT_EQ(r.at("back").at("who"), "Signed in as Idler.") << r;
  // The password change: the page asks first, finds nothing left to change,
  // sends nothing, says so and no longer claims the character.
  const auto& password = r.at("password");
  EXPECT_EQ(password.at("answer"), "Nothing was sent: Idler is no longer this browser's character.") << r;
  EXPECT_EQ(password.at("who"),
            "Idler is no longer this browser's character: another browser plays it, or it was removed.")
      << r;
  EXPECT_EQ(password.at("change"), false) << r;
  EXPECT_EQ(password.at("buttonsDisabled"), 0) << r;
  EXPECT_EQ(r.at("posts"), nlohmann::json::array({"first claim", "second login", "first login", "second login"})) << r;
  EXPECT_TRUE(r.at("errors").empty()) << r;
  expectScreenshots(r);
}

TEST_F(AccountForm, TheLoserOfALoginRaceHearsWhoTookItAndAnEndedSessionOffersReconnect) {
  QV_SKIP_WITHOUT_BROWSER();
  ASSERT_NO_FATAL_FAILURE(makeWorld());
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    ASSERT_NO_FATAL_FAILURE(storeCharacter(*db, 4100, "Racer", "secret1"));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  const auto r = check("account_race.mjs", {baseURL(), "Racer", "secret1", "account-race"});
  ASSERT_TRUE(r.contains("reconnected")) << server->output();
  // The loser: told who has the character, never that a visitor expired,
  // and not moved into a new visitor behind its back.
  const auto& loser = r.at("loser");
  for (const auto& text : loser.at("texts")) {
    EXPECT_EQ(text.get<std::string>().find("expired"), std::string::npos) << text << "\n" << r;
  }
  EXPECT_EQ(loser.at("who"), "Racer is now played in another browser. Log in to play it here again.") << r;
  EXPECT_EQ(loser.at("idle"),
            "Not in the world. Log in to play Racer here again, or press Play to enter as a new "
            "visitor.")
      << r;
  EXPECT_EQ(loser.at("playing"), false) << r;
  EXPECT_EQ(loser.at("playDisabled"), false) << r;
  EXPECT_EQ(r.at("winner").at("name"), "Racer") << r;
  EXPECT_EQ(r.at("winner").at("who"), "Signed in as Racer.") << r;
  // An answer given while the page does not play is cleared by the session
  // its Play starts.
  EXPECT_EQ(r.at("refused").at("answer"), "Incorrect player name or password.") << r;
  EXPECT_EQ(r.at("refused").at("playing"), false) << r;
  EXPECT_EQ(r.at("played").at("playing"), true) << r;
  EXPECT_EQ(r.at("played").at("answer"), "") << r;
  // The server's answer names a Reconnect control, which the page offers.
  EXPECT_EQ(r.at("ended").at("answer"), "Your browser session has ended. Reconnect to continue.") << r;
  EXPECT_EQ(r.at("ended").at("reconnect"), true) << r;
  // A session that starts clears the answer line.
  const auto& reconnected = r.at("reconnected");
  EXPECT_EQ(reconnected.at("playing"), true) << r;
  EXPECT_EQ(reconnected.at("answer"), "") << r;
  EXPECT_EQ(reconnected.at("reconnect"), false) << r;
  EXPECT_TRUE(r.at("errors").empty()) << r;
  expectScreenshots(r);
}

}  // namespace
}  // namespace qv::testing
