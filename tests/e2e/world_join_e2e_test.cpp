// Entering the world with the real executable: two scripted clients log in,
// select their default characters and join playfield 950; the first picture,
// mutual visibility, the takeover by a second connection, the player limit
// and the leave.
#include "support/game_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>

namespace qv::testing {
namespace {

constexpr std::uint32_t playfieldMessage = 0x5F4B1A39;
constexpr std::uint32_t characterMessage = 0x271B3A6B;
constexpr std::uint32_t removalMessage = 0x36510078;
constexpr std::uint32_t gameTimeMessage = 0x5F52412E;
constexpr std::uint16_t gamePacket = 10;

// A frame of `type` with the words 1 and 0 at 8 and 12, then `rest`.
packetBytes worldFrame(std::uint16_t type, const std::string& rest) {
  const std::size_t length = 16 + rest.size();
  std::string s = {0, 1, 0, static_cast<char>(type), 0, 1, static_cast<char>(length >> 8), static_cast<char>(length)};
  s += be32(1) + be32(0) + rest;
  s.resize((s.size() + 3) & ~std::size_t{3}, '\0');
  return packetBytes(s.begin(), s.end());
}
packetBytes joinFrame(std::uint32_t id) { return worldFrame(1, be32(0x1B) + be32(id)); }

bool isGame(const packetBytes& p) { return p.size() >= 32 && getBE16(p, 2) == gamePacket; }
std::uint32_t typeOf(const packetBytes& p) { return getBE32(p, 20); }
std::uint32_t aboutOf(const packetBytes& p) { return getBE32(p, 28); }
bool is(const packetBytes& p, std::uint32_t type, std::uint32_t about) {
  return isGame(p) && typeOf(p) == type && aboutOf(p) == about;
}

struct WorldJoinE2E : ::testing::Test {
  tempDir dir;
  serverPorts ports = serverPorts::pick();
  std::unique_ptr<serverProcess> server;
  std::optional<gameClient> login;

  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = ports.args();
    args.push_back("-trace");
    for (auto& a : extra) args.push_back(a);
    server = std::make_unique<serverProcess>(dir.path() / "run", args);
    // The sanitizer build starts slowly on a busy machine.
    ASSERT_TRUE(server->waitListening(std::chrono::seconds(60))) << server->output();
    auto c = gameClient::connect(ports.login);
    ASSERT_TRUE(c) << c.error().message();
    login.emplace(std::move(*c));
  }
  void TearDown() override {
    if (!server) return;
    if (login) login->close();
    server->sendSignal(SIGINT);
    const auto ended = server->wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended && ended->status) << server->output();
    EXPECT_EQ(*ended->status, 0) << server->output();
  }

  // A new default character, listed on the login conversation.
  std::uint32_t newCharacter() {
    EXPECT_FALSE(login->send(loginRequest(0x25)));
    auto list = login->readPacket();
    EXPECT_TRUE(list) << list.error().message();
    if (!list) return 0;
    auto listed = decodeCharacterList(*list);
    EXPECT_TRUE(listed && listed->size() == 1) << server->output();
    return listed && !listed->empty() ? listed->front().id : 0;
  }
  // Selects the character, which admits one world join from this address.
  void select(std::uint32_t id) {
    ASSERT_FALSE(login->send(loginRequest(0x0F, be32(id))));
    auto reply = login->readPacket();
    ASSERT_TRUE(reply && !reply->empty()) << server->output();
  }
  gameClient joinWorld(std::uint32_t id) {
    auto c = gameClient::connect(ports.world);
    EXPECT_TRUE(c) << c.error().message();
    EXPECT_FALSE(c->send(joinFrame(id)));
    return std::move(*c);
  }
  // The game messages up to and including the first of `type` about `about`.
  std::vector<packetBytes> readUntil(gameClient& c, std::uint32_t type, std::uint32_t about) {
    std::vector<packetBytes> out;
    for (;;) {
      auto p = c.readPacket(std::chrono::seconds(20));
      if (!p || p->empty()) {
        ADD_FAILURE() << "no message " << std::hex << type << " about " << std::dec << about << ": "
                      << (p ? "stream ended" : p.error().message()) << "\n"
                      << server->output();
        return out;
      }
      if (!isGame(*p)) continue;
      out.push_back(*p);
      if (is(*p, type, about)) return out;
    }
  }
  static bool contains(const std::vector<packetBytes>& ps, std::uint32_t type, std::uint32_t about) {
    for (const auto& p : ps)
      if (is(p, type, about)) return true;
    return false;
  }
};

TEST_F(WorldJoinE2E, TwoPlayersSeeEachOtherATakeoverShowsTheCharacterAgainAndALeaveRemovesIt) {
  start();
  const std::uint32_t a = newCharacter();
  const std::uint32_t b = newCharacter();
  ASSERT_NE(a, b);
  select(a);
  gameClient first = joinWorld(a);
  const auto pictureA = readUntil(first, gameTimeMessage, a);
  ASSERT_FALSE(pictureA.empty());
  EXPECT_TRUE(is(pictureA.front(), playfieldMessage, 950)) << std::hex << typeOf(pictureA.front());
  EXPECT_TRUE(contains(pictureA, characterMessage, a));

  // The default characters stand 3 units apart: each sees the other.
  select(b);
  gameClient second = joinWorld(b);
  const auto pictureB = readUntil(second, gameTimeMessage, b);
  ASSERT_FALSE(pictureB.empty());
  EXPECT_TRUE(is(pictureB.front(), playfieldMessage, 950));
  EXPECT_TRUE(contains(pictureB, characterMessage, a)) << "the joiner is shown the player already there";
  (void)readUntil(first, characterMessage, b);

  // A second connection of B takes over: the first is closed, A sees B go
  // and come back.
  select(b);
  gameClient again = joinWorld(b);
  (void)readUntil(again, gameTimeMessage, b);
  auto closed = second.closedByServer(std::chrono::seconds(20));
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(*closed);
  const auto takeover = readUntil(first, characterMessage, b);
  EXPECT_TRUE(contains(takeover, removalMessage, b));

  // B leaves: A is told, and the log names it.
  again.close();
  (void)readUntil(first, removalMessage, b);
  const std::string prefix = "Player disconnected: \"Local Explorer " + std::to_string(b) + "\" (character " +
                             std::to_string(b) + ") from 127.0.0.1:";
  EXPECT_TRUE(server->waitForOutput(prefix)) << server->output();
  EXPECT_TRUE(server->waitForOutput("Player connected: \"Local Explorer " + std::to_string(a) + "\" (character " +
                                    std::to_string(a) + ") from 127.0.0.1:"));
}

TEST_F(WorldJoinE2E, AFullWorldRefusesANewCharacterButNotAnotherConnectionOfAnAdmittedOne) {
  start({"-max-players", "1"});
  const std::uint32_t a = newCharacter();
  const std::uint32_t b = newCharacter();
  select(a);
  select(b);
  gameClient first = joinWorld(a);
  (void)readUntil(first, gameTimeMessage, a);

  gameClient refused = joinWorld(b);
  auto closed = refused.closedByServer(std::chrono::seconds(20));
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(*closed);
  EXPECT_TRUE(server->waitForOutput("Connection on port " + std::to_string(ports.world) +
                                    ": Server full. Please try again later."))
      << server->output();

  select(a);
  gameClient again = joinWorld(a);
  const auto picture = readUntil(again, gameTimeMessage, a);
  ASSERT_FALSE(picture.empty());
  EXPECT_TRUE(is(picture.front(), playfieldMessage, 950));
}

}  // namespace
}  // namespace qv::testing
