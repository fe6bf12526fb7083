// The shipped browser client as people use it, in a real browser: two people
// play and chat and the status page lists them; an administrator's editor
// save and teleport leave the player in the world, a kick ends its session
// visibly; the account form posts its actions and shows the answers; over
// plain HTTP from another machine the page asks for HTTPS.
#include "support/browser_harness.hpp"
#include "support/source_root.hpp"

#include "world_e2e.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>

namespace qv::testing {
namespace {

struct BrowserPlay : worldE2E {
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(ports.http) + "/"; }
  nlohmann::json check(const std::string& script, const std::vector<std::string>& args) {
    const browserRun run = runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser" / script, args);
    EXPECT_EQ(run.status, 0) << run.output << run.errors << server->output();
    if (run.status != 0) return nlohmann::json::object();
    return nlohmann::json::parse(run.report);
  }
};

TEST_F(BrowserPlay, TwoPeoplePlaySeeEachOtherAndChatAndTheStatusPageListsThem) {
  QV_SKIP_WITHOUT_BROWSER();
  ASSERT_NO_FATAL_FAILURE(start());
  const auto r = check("play_together.mjs", {baseURL(), "play-together"});
  ASSERT_TRUE(r.contains("first")) << server->output();
  const auto& a = r.at("first");
  const auto& b = r.at("second");
  for (const auto* page : {&a, &b}) {
    const auto& p = *page;
    const std::string name = p.at("name");
    EXPECT_TRUE(name.starts_with("Visitor")) << p;
    EXPECT_EQ(p.at("shownName"), name) << p;
    EXPECT_EQ(p.at("status"), "Playing as " + name + ".") << p;
    EXPECT_FALSE(p.at("playfield").get<std::string>().empty()) << p;
    // One world and one chat stream, though Play was called twice on the first.
    EXPECT_EQ(p.at("sockets"), 2) << p;
    EXPECT_EQ(p.at("playDisabled"), true) << p;
    EXPECT_TRUE(p.at("unlabelled").empty()) << p;
    // The chat opens with its login, never with the seed's bytes.
    const auto& chat = p.at("chat");
    ASSERT_FALSE(chat.empty()) << p;
    EXPECT_EQ(chat.at(0), "Chat connected.") << p;
    EXPECT_NE(std::find(chat.begin(), chat.end(), r.at("line")), chat.end()) << p;
    for (const auto& line : chat) EXPECT_EQ(line.get<std::string>().find("\xEF\xBF\xBD"), std::string::npos) << line;
  }
  // Each sees the other in its list of players in view.
  const auto& aSees = a.at("players");
  const auto& bSees = b.at("players");
  EXPECT_NE(std::find(aSees.begin(), aSees.end(), b.at("name")), aSees.end()) << a;
  EXPECT_NE(std::find(bSees.begin(), bSees.end(), a.at("name")), bSees.end()) << b;
  // The phone-wide page does not scroll sideways.
  EXPECT_LE(b.at("width").at("scroll").get<int>(), b.at("width").at("client").get<int>()) << b;
  EXPECT_LE(b.at("width").at("client").get<int>(), 390) << b;
  // The status page lists both players.
  const auto& roster = r.at("roster");
  ASSERT_EQ(roster.size(), 2u) << r;
  for (const auto* page : {&a, &b}) {
    const std::string name = page->at("name");
    EXPECT_TRUE(std::any_of(roster.begin(), roster.end(),
                            [&](const auto& entry) { return entry.template get<std::string>().starts_with(name); }))
        << name << " " << roster;
  }
  EXPECT_TRUE(r.at("errors").empty()) << r;
  for (const auto& shot : r.at("screenshots")) EXPECT_TRUE(std::filesystem::exists(shot.get<std::string>()));
}

TEST_F(BrowserPlay, AnEditorSaveAndATeleportKeepThePlayerInTheWorldAndAKickEndsTheSessionVisibly) {
  QV_SKIP_WITHOUT_BROWSER();
  constexpr std::uint32_t destination = 950;
  ASSERT_NO_FATAL_FAILURE(start());
  const auto r = check("play_moderated.mjs", {baseURL(), std::to_string(destination), "play-moderated"});
  ASSERT_TRUE(r.contains("joined")) << server->output();
  const auto& joined = r.at("joined");
  ASSERT_NE(joined.at("playfield"), destination) << "the visitor starts in the destination: pick another";
  const std::string name = joined.at("name");

  const auto& edited = r.at("edited");
  EXPECT_EQ(edited.at("joins"), 2) << r;
  EXPECT_EQ(edited.at("playing"), true) << r;
  EXPECT_TRUE(edited.at("ended").is_null()) << r;
  EXPECT_EQ(edited.at("name"), name);
  EXPECT_EQ(r.at("editedConnected"), true) << r << server->output();

  const auto& teleported = r.at("teleported");
  EXPECT_EQ(teleported.at("joins"), 3) << r;
  EXPECT_EQ(teleported.at("playfield"), destination) << r;
  EXPECT_TRUE(teleported.at("shownPlayfield").get<std::string>().ends_with("(" + std::to_string(destination) + ")"))
      << r;
  EXPECT_EQ(teleported.at("playing"), true) << r;
  EXPECT_EQ(r.at("teleportedConnected"), true) << r << server->output();

  const auto& kicked = r.at("kicked");
  EXPECT_EQ(kicked.at("shown"), true) << r;
  EXPECT_EQ(kicked.at("code"), 4003) << r;
  EXPECT_NE(kicked.at("text").get<std::string>().find("kicked or banned"), std::string::npos) << r;
  EXPECT_EQ(kicked.at("disabled").size(), 4u) << r;
  for (const auto& ended : kicked.at("sockets")) EXPECT_EQ(ended, true) << r;
  EXPECT_TRUE(r.at("errors").empty()) << r;

  // The log has the player's every leaving: two replacements and the kick.
  const std::string output = server->output();
  const std::string left =
      "Player disconnected: \"" + name + "\" (character " + std::to_string(joined.at("character").get<int>()) + ")";
  std::size_t leaves = 0;
  for (auto at = output.find(left); at != std::string::npos; at = output.find(left, at + 1)) ++leaves;
  EXPECT_EQ(leaves, 3u) << output;
}

TEST_F(BrowserPlay, TheAccountFormPostsEachActionAndShowsTheAnswer) {
  QV_SKIP_WITHOUT_BROWSER();
  ASSERT_NO_FATAL_FAILURE(start());
  const auto r = check("play_account.mjs", {baseURL(), "play-account"});
  ASSERT_TRUE(r.contains("claim")) << server->output();
  EXPECT_EQ(r.at("short").at("answer"), "Use a password of at least 5 characters and at most 1024 bytes.") << r;
  EXPECT_TRUE(r.at("short").at("who").get<std::string>().starts_with("Playing as the visitor Visitor")) << r;
  EXPECT_EQ(r.at("claim").at("answer"), "This character is yours now: it logs in with that name and password.") << r;
  EXPECT_EQ(r.at("claim").at("who"), "Signed in as Keeper.") << r;
  // Keeping the visitor ends the session under the old cookie; Play goes on.
  EXPECT_TRUE(r.at("ended").at("text").get<std::string>().starts_with("Your account changed")) << r;
  EXPECT_EQ(r.at("ended").at("playDisabled"), false) << r;
  EXPECT_EQ(r.at("again").at("character"), r.at("visitor")) << r;
  EXPECT_EQ(r.at("again").at("name"), "Keeper") << r;
  EXPECT_EQ(r.at("wrong").at("answer"), "Incorrect player name or password.") << r;
  EXPECT_EQ(r.at("password").at("answer"), "Password changed.") << r;
  EXPECT_TRUE(r.at("errors").empty()) << r;
}

TEST_F(BrowserPlay, OverPlainHTTPFromAnotherMachineThePageAsksForHTTPS) {
  QV_SKIP_WITHOUT_BROWSER();
  ASSERT_NO_FATAL_FAILURE(start());
  const auto r = check("secure_notice.mjs", {std::to_string(ports.http), "secure-notice"});
  ASSERT_TRUE(r.contains("remote")) << server->output();
  EXPECT_EQ(r.at("remote").at("shown"), true) << r;
  EXPECT_EQ(r.at("remote").at("href"), "https://game.example:8443/") << r;
  EXPECT_NE(r.at("remote").at("text").get<std::string>().find("needs a secure page"), std::string::npos) << r;
  EXPECT_EQ(r.at("local").at("shown"), false) << r;
}

}  // namespace
}  // namespace qv::testing
