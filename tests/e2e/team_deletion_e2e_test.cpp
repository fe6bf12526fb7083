// Deleting team members from the console with the real executable: a leader
// of three is followed by the first remaining member in the database and in
// every zone, a team of two is disbanded with its Team channel, buddies
// online see the player removed from their lists, and the player's chat
// history and items go with it.
#include "database/sql.hpp"
#include "e2e/world_e2e.hpp"
#include "support/chat_client.hpp"
#include "support/http_client.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t teamDeletionActionMessage = 0x5E477770;
constexpr std::uint32_t teamDeletionStatMessage = 0x2B333D6E;
constexpr std::uint32_t leaving = 5, staying = 6, remote = 7, watcher = 8;
constexpr const char* teamDeletionPassword = "crew";

using teamDeletionWords = std::vector<std::uint32_t>;

struct TeamDeletionE2E : worldE2E {
  int chatPort() const { return ports.world + 1; }

  void seed() {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    const auto store = [&](std::uint32_t id, const std::string& name, std::uint32_t playfield) {
      storeCharacter(*db, id, name, teamDeletionPassword,
                     {{"playfield", playfield},
                      {"position_x", 52.625f},
                      {"position_y", 14.75f},
                      {"position_z", 56.875f},
                      {"rotation_w", 1},
                      {"level", 1},
                      {"profession", 1},
                      {"appearance_side", 2}});
    };
    store(leaving, "Anna", 950);
    store(staying, "Bert", 950);
    store(remote, "Cleo", 705);  // another playfield, so another zone
    store(watcher, "Dora", 950);
    ASSERT_FALSE(db->exec("INSERT INTO teams (id, revision, leader_id, loot_order) VALUES (1, 4, ?, 0)", leaving));
    for (const auto& [player, position] : {std::pair{leaving, 0}, std::pair{staying, 1}, std::pair{remote, 2}})
      ASSERT_FALSE(
          db->exec("INSERT INTO team_members (player_id, team_id, position) VALUES (?, 1, ?)", player, position));
    ASSERT_FALSE(db->exec("UPDATE world SET team_revision=4 WHERE id=1"));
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
    ASSERT_FALSE(db->exec(
        "INSERT INTO admin_users (id, username, password_salt, password_hash) VALUES (1, 'root', X'00', X'00')"));
    ASSERT_FALSE(
        db->exec("INSERT INTO admin_sessions (token_hash, admin_id, expires_at) VALUES "
                 "(X'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad', 1, 4102444800)"));
    ASSERT_FALSE(db->close());
  }
  gameClient inWorld(std::uint32_t id, const std::string& name) {
    list(name, teamDeletionPassword);
    gameClient c = enterReady(id);
    // Past the roster a team member is shown, up to its side.
    while (id != watcher) {
      auto p = c.readPacket(20s);
      if (!p || p->empty()) {
        ADD_FAILURE() << "no roster for " << id << "\n" << server->output();
        break;
      }
      if (is(*p, teamDeletionStatMessage, id) && getBE32(*p, 36) == 213) break;
    }
    return c;
  }
  chatTestClient chatAs(std::uint32_t id) {
    auto c = chatTestClient::connect(chatPort(), "127.0.0.1");
    EXPECT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->readSeed());
    EXPECT_FALSE(c->login(id));
    for (;;) {
      auto f = c->readFrame(20s);
      if (!f || f->type == 0xFFFF) {
        ADD_FAILURE() << "no login batch for " << id << "\n" << server->output();
        break;
      }
      if (f->type == 36 && f->body.find("[Server] ") == 2) break;
    }
    return std::move(*c);
  }
  // The next chat frame of `type` (the first of a Team channel for 60 and 61).
  chatTestFrame chatFrame(chatTestClient& c, std::uint16_t type) {
    for (;;) {
      auto f = c.readFrame(20s);
      if (!f || f->type == 0xFFFF) {
        ADD_FAILURE() << "no chat frame " << type << "\n" << server->output();
        return {};
      }
      if (f->type != type) continue;
      if ((type == 60 || type == 61) && (f->body.empty() || f->body[0] != '\x02')) continue;
      return *f;
    }
  }
  // The next `n` team messages for `id`: departures and leaders as their
  // five words, the team side as {213, side}.
  std::vector<teamDeletionWords> team(gameClient& c, std::uint32_t id, std::size_t n) {
    std::vector<teamDeletionWords> out;
    while (out.size() < n) {
      auto p = c.readPacket(20s);
      if (!p || p->empty()) {
        ADD_FAILURE() << "only " << out.size() << " of " << n << " team messages for " << id << "\n"
                      << server->output();
        break;
      }
      const auto word = [&](std::size_t i) { return getBE32(*p, 36 + 4 * i); };
      if (is(*p, teamDeletionStatMessage, id) && word(0) == 213) {
        out.push_back({213, word(1)});
        continue;
      }
      if (is(*p, teamDeletionActionMessage, id) && (word(0) == 32 || word(0) == 35))
        out.push_back({word(0), word(1), word(2), word(3), word(4)});
    }
    return out;
  }
  result<httpReply> deleteRequest(std::uint32_t id) {
    return httpExchange(ports.http,
                        fmt::format("POST /admin/players/{}/delete HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                    "Cookie: qv_admin=abc\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                    id, ports.http),
                        false, 60s);
  }
  std::string stored(const std::string& sql) {
    auto db = openWorld();
    if (!db) return "-";
    auto v = db->queryValue<std::string>(sql);
    EXPECT_TRUE(v) << sql << ": " << v.error().message();
    EXPECT_FALSE(db->close());
    return v && *v ? **v : std::string("-");
  }
};

TEST_F(TeamDeletionE2E, TeamMatesBuddiesAndHistoryFollowTheDeletion) {
  seed();
  start();
  gameClient anna = inWorld(leaving, "Anna");
  gameClient bert = inWorld(staying, "Bert");
  gameClient cleo = inWorld(remote, "Cleo");
  gameClient dora = inWorld(watcher, "Dora");
  chatTestClient annaChat = chatAs(leaving);
  chatTestClient bertChat = chatAs(staying);
  chatTestClient cleoChat = chatAs(remote);
  chatTestClient doraChat = chatAs(watcher);

  // The leader of three goes: Bert leads, here and in Cleo's zone.
  auto deleted = deleteRequest(leaving);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->status, 303) << deleted->body;
  EXPECT_EQ(deleted->headers["location"], "/admin/players");
  const std::vector<teamDeletionWords> stay{{32, 50000, leaving, 0, 0}, {35, 50000, staying, 57001, 1}, {213, 2}};
  EXPECT_EQ(team(bert, staying, 3), stay);
  EXPECT_EQ(team(cleo, remote, 3), stay);
  EXPECT_TRUE(anna.readToEnd(20s)) << server->output();
  EXPECT_TRUE(annaChat.waitClosed(20s));
  const std::string removed = be32(leaving);
  EXPECT_EQ(chatFrame(doraChat, 41).body, removed);
  EXPECT_EQ(chatFrame(cleoChat, 41).body, removed);
  EXPECT_EQ(stored("SELECT leader_id || ':' || group_concat(player_id) FROM teams JOIN team_members ON team_id = id"),
            "6:6,7");
  EXPECT_EQ(stored("SELECT group_concat(owner || '/' || sender_id) FROM chat_history"), "8/8");
  EXPECT_EQ(stored("SELECT group_concat(id) FROM items"), "2");
  EXPECT_EQ(stored("SELECT group_concat(b) FROM (SELECT player_id || '/' || buddy_id AS b FROM buddies ORDER BY 1)"),
            "7/6,8/6");

  // Now a team of two: it is disbanded, and Cleo's chat leaves the Team channel.
  deleted = deleteRequest(staying);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->status, 303) << deleted->body;
  EXPECT_EQ(team(cleo, remote, 3),
            (std::vector<teamDeletionWords>{{32, 50000, staying, 0, 0}, {32, 50000, remote, 0, 0}, {213, 0}}));
  const chatTestFrame left = chatFrame(cleoChat, 61);
  EXPECT_EQ(left.body, std::string(1, '\x02') + be32(1));
  EXPECT_EQ(chatFrame(doraChat, 41).body, be32(staying));
  EXPECT_TRUE(bert.readToEnd(20s));
  EXPECT_TRUE(bertChat.waitClosed(20s));
  EXPECT_EQ(stored("SELECT count(*) FROM teams"), "0");
  EXPECT_EQ(stored("SELECT count(*) FROM team_members"), "0");
  EXPECT_EQ(stored("SELECT count(*) FROM buddies"), "0");
  EXPECT_EQ(stored("SELECT group_concat(id) FROM characters WHERE id < 1000000"), "7,8");
  cleo.close();
  dora.close();
  stop();
}

}  // namespace
}  // namespace qv::testing
