#pragma once
// What the end-to-end tests of teams, team deletions and moderation share:
// team players seeded in one place, chat logins read up to the greeting that
// ends their batch, and the team messages a zone sends a member.
#include "e2e/world_e2e.hpp"
#include "support/chat_client.hpp"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::testing {

inline constexpr std::uint32_t socialCharacterActionMessage = 0x5E477770;
inline constexpr std::uint32_t socialStatMessage = 0x2B333D6E;
// The team side a member is shown last: its stat number.
inline constexpr std::uint32_t socialTeamSide = 213;
inline constexpr const char* socialPassword = "crew";

// A team message as its words: a character action of teams as five, the
// team side as {213, side}.
using socialWords = std::vector<std::uint32_t>;

struct socialE2E : worldE2E {
  int chatPort() const { return ports.world + 1; }

  // A level-1 player at (52.625, 14.75, 56.875) in `playfield` who logs in
  // with `socialPassword`.
  static void storeTeamPlayer(database& db, std::uint32_t id, const std::string& name, std::uint32_t playfield,
                              int side = 2) {
    storeCharacter(db, id, name, socialPassword,
                   {{"playfield", playfield},
                    {"position_x", 52.625f},
                    {"position_y", 14.75f},
                    {"position_z", 56.875f},
                    {"rotation_w", 1},
                    {"level", 1},
                    {"profession", 1},
                    {"appearance_side", side}});
  }
  // Team 1 at revision 4, led by the first of `members` in their order.
  static void storeTeam(database& db, std::initializer_list<std::uint32_t> members) {
    ASSERT_FALSE(
        db.exec("INSERT INTO teams (id, revision, leader_id, loot_order) VALUES (1, 4, ?, 0)", *members.begin()));
    int position = 0;
    for (const std::uint32_t player : members)
      ASSERT_FALSE(
          db.exec("INSERT INTO team_members (player_id, team_id, position) VALUES (?, 1, ?)", player, position++));
    ASSERT_FALSE(db.exec("UPDATE world SET team_revision=4 WHERE id=1"));
  }

  // Lists and enters a player of `storeTeamPlayer`, ready.
  gameClient inWorld(std::uint32_t id, const std::string& name) {
    list(name, socialPassword);
    return enterReady(id);
  }
  // A chat login from `source`, read up to the greeting that ends its batch.
  chatTestClient chatAs(std::uint32_t id, const std::string& source = "127.0.0.1") {
    auto c = chatTestClient::connect(chatPort(), source);
    EXPECT_TRUE(c) << c.error().message();
    EXPECT_TRUE(c->readSeed());
    EXPECT_FALSE(c->login(id));
    for (;;) {
      auto f = c->readFrame(std::chrono::seconds(20));
      if (!f || f->type == 0xFFFF) {
        ADD_FAILURE() << "no login batch for " << id << "\n" << server->output();
        break;
      }
      if (f->type == 36 && f->body.find("[Server] ") == 2) break;
    }
    return std::move(*c);
  }

  // The next chat frame that `wanted` takes; `what` names it in a failure.
  chatTestFrame nextChatFrame(chatTestClient& c, std::string_view what,
                              const std::function<bool(const chatTestFrame&)>& wanted) {
    for (;;) {
      auto f = c.readFrame(std::chrono::seconds(20));
      if (!f || f->type == 0xFFFF) {
        ADD_FAILURE() << "no " << what << "\n" << server->output();
        return {};
      }
      if (wanted(*f)) return *f;
    }
  }
  // Whether `f` joins (60) or leaves (61) a Team channel, whose channel
  // type byte is 2.
  static bool isTeamChannelFrame(const chatTestFrame& f) {
    return (f.type == 60 || f.type == 61) && !f.body.empty() && f.body[0] == '\x02';
  }

  // The next `n` team messages for `id`: the team side, and the character
  // actions of teams whose action is one of `actions`.
  std::vector<socialWords> team(gameClient& c, std::uint32_t id, std::size_t n,
                                std::initializer_list<std::uint32_t> actions) {
    std::vector<socialWords> out;
    while (out.size() < n) {
      auto p = c.readPacket(std::chrono::seconds(20));
      if (!p || p->empty()) {
        ADD_FAILURE() << "only " << out.size() << " of " << n << " team messages for " << id << "\n"
                      << server->output();
        break;
      }
      const auto word = [&](std::size_t i) { return getBE32(*p, 36 + 4 * i); };
      if (is(*p, socialStatMessage, id) && word(0) == socialTeamSide) {
        out.push_back({socialTeamSide, word(1)});
        continue;
      }
      if (!is(*p, socialCharacterActionMessage, id)) continue;
      for (const std::uint32_t action : actions)
        if (word(0) == action) {
          out.push_back({word(0), word(1), word(2), word(3), word(4)});
          break;
        }
    }
    return out;
  }
  // Reads past the roster a ready team member is shown, up to its side.
  void pastRoster(gameClient& c, std::uint32_t id) {
    for (;;) {
      auto p = c.readPacket(std::chrono::seconds(20));
      if (!p || p->empty()) {
        ADD_FAILURE() << "no roster for " << id << "\n" << server->output();
        return;
      }
      if (is(*p, socialStatMessage, id) && getBE32(*p, 36) == socialTeamSide) return;
    }
  }
};

}  // namespace qv::testing
