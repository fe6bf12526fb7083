// The shipped browser client as people use it, in a real browser: two people
// play and chat and the status page lists them; an administrator's editor
// save and teleport leave the player in the world, a kick ends its session
// visibly, a deletion too, and the console says what each did; a server
// restart or kill ends every page's session as a lost connection that Play
// mends; the account form keeps, logs in and creates characters that play on
// without a press of Play, in this browser or a new one; over plain HTTP from
// another machine the page asks for HTTPS.
#include "support/browser_harness.hpp"
#include "support/source_root.hpp"

#include "world_e2e.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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

TEST_F(BrowserPlay, AnEditorSaveAndATeleportKeepThePlayerInTheWorldAKickAndADeletionEndTheSessionVisibly) {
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
  // The console's own answer to the save, shown before the client is back.
  const auto& saved = r.at("savedPage");
  EXPECT_EQ(saved.at("line"), "Saved. The player's client is loading the world again to show the change.") << r;
  EXPECT_NE(saved.at("connected"), "No") << r;
  EXPECT_EQ(saved.at("heading"), name) << r;

  const auto& teleported = r.at("teleported");
  EXPECT_EQ(teleported.at("joins"), 3) << r;
  EXPECT_EQ(teleported.at("playfield"), destination) << r;
  // The playfield in words, and the move told, only for the teleport.
  EXPECT_EQ(joined.at("shownPlayfield"), "Lanternport") << r;
  EXPECT_EQ(edited.at("note"), "") << r;
  EXPECT_EQ(teleported.at("shownPlayfield"), "Verdant Proving Field") << r;
  EXPECT_EQ(teleported.at("note"), "You were moved to Verdant Proving Field.") << r;
  const auto& lines = teleported.at("chat");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "You were moved to Verdant Proving Field."), lines.end()) << r;
  EXPECT_EQ(teleported.at("playing"), true) << r;
  EXPECT_EQ(r.at("teleportedConnected"), true) << r << server->output();

  const auto& kicked = r.at("kicked");
  EXPECT_EQ(kicked.at("shown"), true) << r;
  EXPECT_EQ(kicked.at("code"), 4003) << r;
  EXPECT_NE(kicked.at("text").get<std::string>().find("kicked or banned"), std::string::npos) << r;
  EXPECT_EQ(kicked.at("disabled").size(), 4u) << r;
  for (const auto& ended : kicked.at("sockets")) EXPECT_EQ(ended, true) << r;
  // Nothing of the ended session is left on show as current.
  EXPECT_EQ(kicked.at("gameShown"), false) << r;
  EXPECT_EQ(kicked.at("players"), 0) << r;
  EXPECT_FALSE(kicked.at("who").get<std::string>().starts_with("Playing as")) << r;

  // A deletion: the list says which player went, its page says it is gone
  // in the console's frame, and the deleted visitor's page says what
  // happened and offers nothing for it.
  const std::string doomedID = std::to_string(r.at("doomed").at("character").get<int>());
  const std::string doomedName = r.at("doomed").at("name");
  EXPECT_EQ(r.at("confirms"), nlohmann::json::array({"Permanently delete this player and their belongings?"})) << r;
  EXPECT_EQ(r.at("list").at("line"), "Player " + doomedID + " was deleted.") << r;
  const auto& missing = r.at("missing");
  EXPECT_EQ(missing.at("status"), 404) << r;
  EXPECT_EQ(missing.at("heading"), "No such player") << r;
  EXPECT_NE(missing.at("text").get<std::string>().find("No player has the ID " + doomedID +
                                                       ": it was deleted, or never existed."),
            std::string::npos)
      << r;
  EXPECT_NE(std::find(missing.at("links").begin(), missing.at("links").end(), "All players"), missing.at("links").end())
      << r;
  const auto& deleted = r.at("deleted");
  EXPECT_EQ(deleted.at("text"), "An administrator deleted your visitor " + doomedName + ". This session has ended.")
      << r;
  EXPECT_EQ(deleted.at("keepShown"), false) << r;
  EXPECT_EQ(deleted.at("who"), doomedName +
                                   " was deleted by an administrator. Play starts a new visitor, or log in or create "
                                   "a character here.")
      << r;
  EXPECT_EQ(deleted.at("idle"),
            "Not in the world. Press Play to start a new visitor, or log in to play a named "
            "character.")
      << r;
  EXPECT_EQ(deleted.at("playDisabled"), false) << r;
  EXPECT_TRUE(r.at("errors").empty()) << r;
  EXPECT_TRUE(r.at("consoleErrors").empty()) << r;

  // The log has the player's every leaving: two replacements and the kick.
  const std::string output = server->output();
  const std::string left =
      "Player disconnected: \"" + name + "\" (character " + std::to_string(joined.at("character").get<int>()) + ")";
  std::size_t leaves = 0;
  for (auto at = output.find(left); at != std::string::npos; at = output.find(left, at + 1)) ++leaves;
  EXPECT_EQ(leaves, 3u) << output;
}

TEST_F(BrowserPlay, AServerRestartEndsEveryPagesSessionAsALostConnectionAndPlayEntersAgain) {
  QV_SKIP_WITHOUT_BROWSER();
  ASSERT_NO_FATAL_FAILURE(start());
  // The check says when its pages play; the server then restarts under
  // them: stopped as by Ctrl-C, then killed.
  const std::filesystem::path signals = dir.path() / "signals";
  std::filesystem::create_directories(signals);
  std::atomic<bool> finished = false;
  browserRun run;
  std::thread browsers([&] {
    run = runBrowserCheck(qv::test::sourceRoot() / "tests/e2e/browser/play_restart.mjs",
                          {baseURL(), signals.string(), "play-restart"}, milliseconds(300000));
    finished = true;
  });
  const auto restart = [&](int round) {
    const std::string name = std::to_string(round);
    bool playing = false;
    while (!playing && !finished) {
      playing = std::filesystem::exists(signals / ("playing-" + name));
      if (!playing) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (playing && round == 1) {
      stop();
      start();
    } else if (playing) {
      login.reset();
      server->sendSignal(SIGKILL);
      server->wait(std::chrono::seconds(60));
      server.reset();
      start();
    }
    std::ofstream(signals / ("restarted-" + name)) << "restarted\n";
  };
  restart(1);
  restart(2);
  browsers.join();
  ASSERT_EQ(run.status, 0) << run.output << run.errors << server->output();
  const auto r = nlohmann::json::parse(run.report);
  ASSERT_TRUE(r.contains("rounds")) << server->output();
  ASSERT_EQ(r.at("rounds").size(), 2u) << r;
  // Each round's streams end as the server left them (the stopping server
  // closes them with 1000, a successor that does not know them answers 1008,
  // whichever the page meets first): either is a lost connection.
  for (const auto& round : r.at("rounds")) {
    ASSERT_EQ(round.size(), 2u) << r;
    for (const auto& p : round) {
      EXPECT_EQ(p.at("ended").at("text"),
                "The connection to the game was lost (the server may have restarted). Press Play to enter the world "
                "again.")
          << p;
      EXPECT_EQ(p.at("ended").at("idle"), "Not in the world. Press Play to enter it again.") << p;
      EXPECT_EQ(p.at("ended").at("playDisabled"), false) << p;
      // Play enters again as the same visitor, without a reload.
      EXPECT_EQ(p.at("again"), p.at("name")) << p;
    }
  }
  EXPECT_TRUE(r.at("errors").empty()) << r;
  for (const auto& shot : r.at("screenshots")) EXPECT_TRUE(std::filesystem::exists(shot.get<std::string>()));
}

TEST_F(BrowserPlay, TheAccountFormKeepsTheVisitorPlayingAndAsksTwiceForANewPassword) {
  QV_SKIP_WITHOUT_BROWSER();
  ASSERT_NO_FATAL_FAILURE(start());
  const auto r = check("play_account.mjs", {baseURL(), "play-account"});
  ASSERT_TRUE(r.contains("claim")) << server->output();
  // A fresh page offers logging in (and creating), nothing that needs a character.
  const auto& fresh = r.at("fresh");
  EXPECT_TRUE(fresh.at("who").get<std::string>().starts_with("No character yet")) << r;
  EXPECT_EQ(fresh.at("login"), true) << r;
  EXPECT_EQ(fresh.at("claim"), false) << r;
  EXPECT_EQ(fresh.at("change"), false) << r;
  // A visitor may be kept, not given a new password.
  const auto& visitor = r.at("visitor");
  EXPECT_TRUE(visitor.at("who").get<std::string>().starts_with("Playing as the visitor Visitor")) << r;
  EXPECT_EQ(visitor.at("claim"), true) << r;
  EXPECT_EQ(visitor.at("change"), false) << r;
  EXPECT_EQ(r.at("short").at("answer"), "Use a password of at least 5 characters and at most 1024 bytes.") << r;
  EXPECT_EQ(r.at("claim").at("answer"), "This character is yours now: it logs in with that name and password.") << r;
  // Kept: the same character plays on under its name, without Play and
  // without an ended session on show.
  const auto& kept = r.at("kept");
  EXPECT_EQ(kept.at("character"), visitor.at("character")) << r;
  EXPECT_EQ(kept.at("name"), "Keeper") << r;
  EXPECT_EQ(kept.at("shownName"), "Keeper") << r;
  EXPECT_TRUE(kept.at("ended").is_null()) << r;
  EXPECT_EQ(kept.at("endShown"), false) << r;
  EXPECT_EQ(kept.at("who"), "Signed in as Keeper.") << r;
  // A named character may change its password, not be kept again.
  EXPECT_EQ(kept.at("claim"), false) << r;
  EXPECT_EQ(kept.at("change"), true) << r;
  EXPECT_EQ(r.at("wrong").at("answer"), "Incorrect player name or password.") << r;
  // The new password is asked twice; two different ones send nothing.
  EXPECT_EQ(r.at("differ").at("answer"), "The new passwords differ: type the same new password twice.") << r;
  EXPECT_EQ(r.at("differPosts"), 0) << r;
  EXPECT_EQ(r.at("changed").at("answer"), "Password changed.") << r;
  EXPECT_EQ(r.at("cleared"), nlohmann::json::array({"", ""})) << r;
  EXPECT_EQ(r.at("relogin").at("answer"), "Signed in.") << r;
  EXPECT_EQ(r.at("again").at("character"), visitor.at("character")) << r;
  EXPECT_EQ(r.at("again").at("name"), "Keeper") << r;
  EXPECT_TRUE(r.at("again").at("ended").is_null()) << r;
  // The short password was refused on the page: it sent nothing.
  EXPECT_EQ(r.at("posts"), nlohmann::json::array({"claim", "login", "password", "login"})) << r;
  // The console has the refusal of the wrong password and nothing else: no
  // refused account check, no send on a closing socket.
  EXPECT_EQ(r.at("consoleErrors"),
            nlohmann::json::array({"Failed to load resource: the server responded with a status of 401 (Unauthorized) "
                                   "/browser-account/login"}))
      << r;
  EXPECT_TRUE(r.at("errors").empty()) << r;
  for (const auto& shot : r.at("screenshots")) EXPECT_TRUE(std::filesystem::exists(shot.get<std::string>()));
}

TEST_F(BrowserPlay, NewBrowsersLogInOrCreateWithoutPlayAndTheBrowserThatLostItsCharacterSaysSo) {
  QV_SKIP_WITHOUT_BROWSER();
  ASSERT_NO_FATAL_FAILURE(start());
  const auto r = check("play_elsewhere.mjs", {baseURL(), "play-elsewhere"});
  ASSERT_TRUE(r.contains("loggedIn")) << server->output();
  const auto& kept = r.at("kept");
  EXPECT_EQ(kept.at("name"), "Roamer") << r;
  EXPECT_EQ(kept.at("endShown"), false) << r;
  // The second browser plays Roamer, the same character, without pressing Play.
  EXPECT_TRUE(r.at("secondFresh").at("who").get<std::string>().starts_with("No character yet")) << r;
  const auto& loggedIn = r.at("loggedIn");
  EXPECT_EQ(loggedIn.at("character"), kept.at("character")) << r;
  EXPECT_EQ(loggedIn.at("pressedPlay"), false) << r;
  EXPECT_EQ(loggedIn.at("who"), "Signed in as Roamer.") << r;
  // The first browser says what happened and shows nothing of it as current.
  const auto& taken = r.at("taken");
  EXPECT_EQ(taken.at("playing"), false) << r;
  EXPECT_EQ(taken.at("endShown"), true) << r;
  EXPECT_EQ(taken.at("endText"), "This character is now played in another browser.") << r;
  EXPECT_EQ(taken.at("gameShown"), false) << r;
  EXPECT_TRUE(taken.at("players").empty()) << r;
  EXPECT_EQ(taken.at("idle"),
            "Not in the world. Log in to play Roamer here again, or press Play to enter as a new visitor.")
      << r;
  EXPECT_EQ(taken.at("who"), "Roamer is now played in another browser. Log in to play it here again.") << r;
  EXPECT_EQ(taken.at("answer"), "") << r;
  EXPECT_EQ(taken.at("status"), "Not playing.") << r;
  // Only Roamer is in the world: the second browser's stepping stone left it.
  ASSERT_EQ(r.at("afterLogin").size(), 1u) << r;
  EXPECT_TRUE(r.at("afterLogin").at(0).get<std::string>().starts_with("Roamer")) << r;
  // The creation form speaks in words, and what it sends are the content's values.
  const auto& choices = r.at("choices");
  EXPECT_EQ(choices.at("labels"), nlohmann::json::array({"Profession", "Side", "Head"})) << r;
  EXPECT_EQ(choices.at("profession").size(), 12u) << r;
  EXPECT_EQ(choices.at("profession").at(0), nlohmann::json({{"value", "1"}, {"text", "Soldier"}})) << r;
  EXPECT_EQ(choices.at("side"), nlohmann::json::array({{{"value", "0"}, {"text", "Neutral"}},
                                                       {{"value", "1"}, {"text", "Clan"}},
                                                       {{"value", "2"}, {"text", "Syndicate"}}}))
      << r;
  ASSERT_FALSE(choices.at("head").empty()) << r;
  EXPECT_EQ(choices.at("head").at(0), nlohmann::json({{"value", "40001"}, {"text", "Baseline male 1"}})) << r;
  for (const auto* list : {&choices.at("profession"), &choices.at("side"), &choices.at("head")}) {
    for (const auto& option : *list) {
      const std::string text = option.at("text");
      EXPECT_FALSE(text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) << option;
    }
  }
  const auto& posts = r.at("posts");
  ASSERT_FALSE(posts.empty()) << r;
  const std::string created = posts.back().at("body");
  for (const char* field : {"name=Maker", "profession=10", "side=1", "head_mesh=40005"}) {
    EXPECT_NE(created.find(field), std::string::npos) << field << " in " << created;
  }
  EXPECT_EQ(r.at("created").at("name"), "Maker") << r;
  EXPECT_EQ(r.at("created").at("pressedPlay"), false) << r;
  EXPECT_EQ(r.at("created").at("who"), "Signed in as Maker.") << r;
  const auto& afterCreate = r.at("afterCreate");
  ASSERT_EQ(afterCreate.size(), 2u) << r;
  for (const auto& entry : afterCreate) {
    const std::string name = entry;
    EXPECT_TRUE(name.starts_with("Roamer") || name.starts_with("Maker")) << r;
  }
  // The first browser asked whom it plays after the takeover, and once more
  // a second later (another tab's new cookie may come after the close):
  // none, which the server answers 401 and the browser logs.
  const std::string asked =
      "first: Failed to load resource: the server responded with a status of 401 (Unauthorized) /browser-account";
  EXPECT_EQ(r.at("consoleErrors"), nlohmann::json::array({asked, asked})) << r;
  EXPECT_TRUE(r.at("errors").empty()) << r;
  for (const auto& shot : r.at("screenshots")) EXPECT_TRUE(std::filesystem::exists(shot.get<std::string>()));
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
