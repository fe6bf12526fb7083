// The world port of the real executable: pings and the messages a client may
// not send before its join, and the one join that a login selection admits.
#include "support/game_client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

namespace qv::testing {
namespace {

struct WorldPortE2E : ::testing::Test {
  tempDir dir;
  serverPorts ports = serverPorts::pick();
  std::unique_ptr<serverProcess> server;

  void SetUp() override {
    std::vector<std::string> args = ports.args();
    args.push_back("-trace");
    server = std::make_unique<serverProcess>(dir.path() / "run", args);
    // The sanitizer build starts slowly on a busy machine.
    ASSERT_TRUE(server->waitListening(std::chrono::seconds(60))) << server->output();
  }
  void TearDown() override {
    server->sendSignal(SIGINT);
    const auto ended = server->wait();
    ASSERT_TRUE(ended && ended->status) << server->output();
    EXPECT_EQ(*ended->status, 0) << server->output();
  }

  gameClient connect(int port) { return testing::mustConnect(port); }
  // Sends `frame` on a new world connection and expects the server to end it,
  // logging `message`.
  void expectEnded(const packetBytes& frame, const std::string& message) {
    gameClient c = connect(ports.world);
    ASSERT_FALSE(c.send(frame));
    auto closed = c.closedByServer();
    ASSERT_TRUE(closed) << closed.error().message();
    EXPECT_TRUE(*closed) << message;
    EXPECT_TRUE(server->waitForOutput("Connection on port " + std::to_string(ports.world) + ": " + message))
        << server->output();
  }
};

packetBytes join(std::uint32_t id) { return worldFrame(1, be32(0x1B) + be32(id)); }

TEST_F(WorldPortE2E, PingsAreAnsweredAndGameMessagesWaitForTheJoin) {
  gameClient c = connect(ports.world);
  ASSERT_FALSE(c.send(worldFrame(11, be32(0) + "ping")));
  auto answer = c.readPacket();
  ASSERT_TRUE(answer) << answer.error().message();
  // The same packet with the words at 8 and 16 set to 2; the word at 12 is
  // the character id (none yet).
  packetBytes want = worldFrame(11, be32(2) + "ping");
  want[11] = 2;
  EXPECT_EQ(*answer, want);
  const std::string message = be32(0x54111123) + be32(50000) + be32(7) + be32(0) + std::string(24, '\0');
  expectEnded(worldFrame(10, be32(0) + message), "Game message before character initialization");
  expectEnded(worldFrame(5, std::string(19, '\0')), "short or unauthenticated vicinity message");
  expectEnded(worldFrame(1, be32(0x1B)), "short world join message of 20 bytes");
  EXPECT_NE(server->logFile().find("World C2S: 0001000b00010018"), std::string::npos);
}

TEST_F(WorldPortE2E, OneSelectionAdmitsOneJoinFromItsAddress) {
  std::uint32_t id = 0;
  {
    gameClient login = connect(ports.login);
    ASSERT_FALSE(login.send(loginRequest(0x25)));
    auto list = login.readPacket();
    ASSERT_TRUE(list);
    auto characters = decodeCharacterList(*list);
    ASSERT_TRUE(characters && characters->size() == 1) << server->output();
    id = characters->front().id;
    ASSERT_FALSE(login.send(loginRequest(0x0F, be32(id))));
    ASSERT_TRUE(login.readPacket());
  }
  const std::string refused = "world character " + std::to_string(id + 1) + " was not admitted from 127.0.0.1";
  expectEnded(join(id + 1), refused);
  // The selection's join takes the admission; a second join of the same
  // character is refused.
  gameClient first = connect(ports.world);
  ASSERT_FALSE(first.send(join(id)));
  ASSERT_FALSE(first.send(worldFrame(11, be32(0))));
  (void)first.readPacket();
  expectEnded(join(id), "world character " + std::to_string(id) + " was not admitted from 127.0.0.1");
}

}  // namespace
}  // namespace qv::testing
