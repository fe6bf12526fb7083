// Deleting team members from the console with the real executable: a leader
// of three is followed by the first remaining member in the database and in
// every zone, a team of two is disbanded with its Team channel, buddies
// online see the player removed from their lists, and the player's chat
// history and items go with it.
#include "database/sql.hpp"
#include "e2e/social_e2e.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t leaving = 5, staying = 6, remote = 7, watcher = 8;

struct TeamDeletionE2E : socialE2E {
  void seed() {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeTeamPlayer(*db, leaving, "Anna", 950);
    storeTeamPlayer(*db, staying, "Bert", 950);
    storeTeamPlayer(*db, remote, "Cleo", 705);  // another playfield, so another zone
    storeTeamPlayer(*db, watcher, "Dora", 950);
    storeTeam(*db, {leaving, staying, remote});
    // Dora and Cleo list Anna and Bert as buddies.
    for (const std::uint32_t owner : {watcher, remote})
      for (const std::uint32_t buddy : {leaving, staying})
        ASSERT_FALSE(
            db->exec("INSERT INTO buddies (player_id, buddy_id, metadata) VALUES (?, ?, X'01')", owner, buddy));
    // History that names Anna as owner, sender or recipient, and a line of Dora's own.
    for (const auto& [owner, sender, recipient] :
         {std::tuple{leaving, staying, 0u}, std::tuple{watcher, leaving, watcher},
          std::tuple{staying, staying, leaving}, std::tuple{watcher, watcher, 0u}})
      ASSERT_FALSE(
          db->exec("INSERT INTO chat_history (owner, time, channel, sender_id, sender, recipient_id, recipient, "
                   "playfield, message) VALUES (?, '2026-01-01T00:00:00Z', 'Global', ?, 's', ?, 'r', 950, 'hi')",
                   owner, sender, recipient));
    storeItem(*db, 1, 51022, 300003, 1, leaving, 64);
    storeItem(*db, 2, 51022, 300003, 1, staying, 64);
    storeAdminSession(*db);
    ASSERT_FALSE(db->close());
  }
  // A team member is read past its roster, up to its side.
  gameClient teamInWorld(std::uint32_t id, const std::string& name) {
    gameClient c = inWorld(id, name);
    if (id != watcher) pastRoster(c, id);
    return c;
  }
  // The next chat frame of `type` (the first of a Team channel for 60 and 61).
  chatTestFrame chatFrame(chatTestClient& c, std::uint16_t type) {
    return nextChatFrame(c, fmt::format("chat frame {}", type), [type](const chatTestFrame& f) {
      return f.type == type && ((type != 60 && type != 61) || isTeamChannelFrame(f));
    });
  }
  // The next `n` team messages for `id`: departures and leaders as their
  // five words, the team side as {213, side}.
  std::vector<socialWords> team(gameClient& c, std::uint32_t id, std::size_t n) {
    return socialE2E::team(c, id, n, {32, 35});
  }
  result<httpReply> deleteRequest(std::uint32_t id) {
    return adminRequest("POST", fmt::format("/admin/players/{}/delete", id));
  }
};

TEST_F(TeamDeletionE2E, TeamMatesBuddiesAndHistoryFollowTheDeletion) {
  seed();
  start();
  gameClient anna = teamInWorld(leaving, "Anna");
  gameClient bert = teamInWorld(staying, "Bert");
  gameClient cleo = teamInWorld(remote, "Cleo");
  gameClient dora = teamInWorld(watcher, "Dora");
  chatTestClient annaChat = chatAs(leaving);
  chatTestClient bertChat = chatAs(staying);
  chatTestClient cleoChat = chatAs(remote);
  chatTestClient doraChat = chatAs(watcher);

  // The leader of three goes: Bert leads, here and in Cleo's zone.
  auto deleted = deleteRequest(leaving);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->status, 303) << deleted->body;
  EXPECT_EQ(deleted->headers["location"], "/admin/players?deleted=5");
  const std::vector<socialWords> stay{{32, 50000, leaving, 0, 0}, {35, 50000, staying, 57001, 1}, {213, 2}};
  EXPECT_EQ(team(bert, staying, 3), stay);
  EXPECT_EQ(team(cleo, remote, 3), stay);
  EXPECT_TRUE(anna.readToEnd(20s)) << server->output();
  EXPECT_TRUE(annaChat.waitClosed(20s));
  const std::string removed = be32(leaving);
  EXPECT_EQ(chatFrame(doraChat, 41).body, removed);
  EXPECT_EQ(chatFrame(cleoChat, 41).body, removed);
  EXPECT_EQ(
      storedText("SELECT leader_id || ':' || group_concat(player_id) FROM teams JOIN team_members ON team_id = id"),
      "6:6,7");
  EXPECT_EQ(storedText("SELECT group_concat(owner || '/' || sender_id) FROM chat_history"), "8/8");
  EXPECT_EQ(storedText("SELECT group_concat(id) FROM items"), "2");
  EXPECT_EQ(
      storedText("SELECT group_concat(b) FROM (SELECT player_id || '/' || buddy_id AS b FROM buddies ORDER BY 1)"),
      "7/6,8/6");

  // Now a team of two: it is disbanded, and Cleo's chat leaves the Team channel.
  deleted = deleteRequest(staying);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->status, 303) << deleted->body;
  EXPECT_EQ(team(cleo, remote, 3),
            (std::vector<socialWords>{{32, 50000, staying, 0, 0}, {32, 50000, remote, 0, 0}, {213, 0}}));
  const chatTestFrame left = chatFrame(cleoChat, 61);
  EXPECT_EQ(left.body, std::string(1, '\x02') + be32(1));
  EXPECT_EQ(chatFrame(doraChat, 41).body, be32(staying));
  EXPECT_TRUE(bert.readToEnd(20s));
  EXPECT_TRUE(bertChat.waitClosed(20s));
  EXPECT_EQ(storedText("SELECT count(*) FROM teams"), "0");
  EXPECT_EQ(storedText("SELECT count(*) FROM team_members"), "0");
  EXPECT_EQ(storedText("SELECT count(*) FROM buddies"), "0");
  EXPECT_EQ(storedText("SELECT group_concat(id) FROM characters WHERE id < 1000000"), "7,8");
  cleo.close();
  dora.close();
  stop();
}

}  // namespace
}  // namespace qv::testing
