// The chat port with the real executable: the seed, refused logins, the
// login batch of a character in the world, later packets, replacement, the
// end of the world connection, bans, the chat server's address in a
// later-layout join, and the stop.
#include "e2e/world_e2e.hpp"

#include "support/chat_client.hpp"

#include <poll.h>

namespace qv::testing {
namespace {

struct ChatE2E : worldE2E {
  int chatPort() const { return ports.world + 1; }
  std::string refusal(const std::string& text) const {
    return fmt::format("Connection on port {}: {}", chatPort(), text);
  }
  chatTestClient chatFrom(const std::string& source = "") {
    auto c = chatTestClient::connect(chatPort(), source);
    EXPECT_TRUE(c) << c.error().message();
    auto seed = c->readSeed();
    EXPECT_TRUE(seed) << seed.error().message();
    return std::move(*c);
  }
  // A new default character in the world, from 127.0.0.1.
  std::pair<std::uint32_t, gameClient> inWorld() {
    const std::uint32_t id = newCharacter();
    select(id);
    gameClient world = joinWorld(id);
    (void)readUntil(world, gameTimeMessage, id);
    return {id, std::move(world)};
  }
  std::string greeting(int online) const {
    return chatText(fmt::format("[Server] {} {} online. Find other players at http://127.0.0.1:{}/status", online,
                                online == 1 ? "player" : "players", ports.http));
  }
};

std::string chatE2EWord(std::uint32_t v) { return be32(v); }

TEST_F(ChatE2E, TheSeedRefusedLoginsAndTheLoginBatch) {
  start();
  // The seed: a text of 32 bytes, none of them zero.
  auto raw = chatTestClient::connect(chatPort());
  ASSERT_TRUE(raw) << raw.error().message();
  auto seed = raw->readSeed();
  ASSERT_TRUE(seed) << seed.error().message();
  EXPECT_EQ(seed->substr(0, 6), std::string("\0\0\0\x22\0\x20", 6));
  EXPECT_EQ(seed->substr(6).find('\0'), std::string::npos);
  // A login for a character that is not in the world.
  ASSERT_FALSE(raw->login(999));
  EXPECT_TRUE(raw->waitClosed());
  EXPECT_TRUE(server->waitForOutput(refusal("chat requires an authenticated world character"))) << server->output();
  // A login of only 8 bytes.
  chatTestClient shortLogin = chatFrom();
  ASSERT_FALSE(shortLogin.send(0, chatE2EWord(0) + chatE2EWord(1)));
  EXPECT_TRUE(shortLogin.waitClosed());
  EXPECT_TRUE(server->waitForOutput(refusal("invalid chat character credentials"))) << server->output();

  auto [id, world] = inWorld();
  // Only from the world connection's address.
  chatTestClient elsewhere = chatFrom("127.0.0.2");
  ASSERT_FALSE(elsewhere.login(id));
  EXPECT_TRUE(elsewhere.waitClosed());

  chatTestClient chat = chatFrom("127.0.0.1");
  ASSERT_FALSE(chat.login(id));
  auto batch = chat.readBatch();
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), 4u) << server->output();
  EXPECT_EQ((*batch)[0].type, 5);
  EXPECT_TRUE((*batch)[0].body.empty());
  EXPECT_EQ((*batch)[1].type, 20);
  EXPECT_EQ((*batch)[1].body.substr(0, 4), chatE2EWord(id));
  EXPECT_EQ((*batch)[2].type, 60);
  EXPECT_EQ((*batch)[2].body, std::string("\x87\0\0\0\x01\0\x06Global\0\0\0\0\0\0", 19));
  EXPECT_EQ((*batch)[3].type, 36);
  EXPECT_EQ((*batch)[3].body, greeting(1));
  EXPECT_TRUE(server->waitForOutput(fmt::format("Chat connected: character {} from 127.0.0.1:", id)));

  // Echo, and name look-ups in another letter case with a trailing NUL.
  ASSERT_FALSE(chat.send(100, "ping"));
  auto echo = chat.readFrame();
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->type, 100);
  EXPECT_EQ(echo->body, "ping");
  const std::string stored = (*batch)[1].body.substr(6);
  std::string asked = stored;
  for (char& ch : asked) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_FALSE(chat.send(21, chatText(asked + '\0')));
  auto found = chat.readFrame();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->type, 21);
  EXPECT_EQ(found->body, chatE2EWord(id) + chatText(stored));
  ASSERT_FALSE(chat.send(21, chatText("Nobody At All")));
  auto missing = chat.readFrame();
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->body, chatE2EWord(0xFFFFFFFF) + chatText("Nobody At All"));

  // A second login replaces the first, which is closed; the new one gets the whole batch.
  chatTestClient second = chatFrom("127.0.0.1");
  ASSERT_FALSE(second.login(id));
  auto again = second.readBatch();
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->size(), 4u);
  EXPECT_EQ((*again)[3].body, greeting(1));
  EXPECT_TRUE(chat.waitClosed());

  // An unknown packet ends the connection.
  ASSERT_FALSE(second.send(7, ""));
  EXPECT_TRUE(second.waitClosed());
  EXPECT_TRUE(server->waitForOutput(refusal("unsupported chat packet 7"))) << server->output();

  // Leaving the world ends the chat connection.
  chatTestClient third = chatFrom("127.0.0.1");
  ASSERT_FALSE(third.login(id));
  ASSERT_TRUE(third.readBatch());
  world.close();
  EXPECT_TRUE(third.waitClosed(std::chrono::seconds(20)));
}

// A port probe that leaves before reading the seed resets the connection;
// like one that leaves in order, it is no failure worth a log line.
TEST_F(ChatE2E, AProbeThatLeavesBeforeReadingTheSeedIsNotLogged) {
  start();
  for (int i = 0; i < 3; ++i) {
    auto probe = tcpClient::connect(chatPort());
    ASSERT_TRUE(probe) << probe.error().message();
    pollfd ready{probe->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the seed arrives";
    probe->close();  // with the seed unread: a reset, not an orderly end
  }
  // A refused login afterwards is logged once the probes were handled.
  chatTestClient shortLogin = chatFrom();
  ASSERT_FALSE(shortLogin.send(0, chatE2EWord(0) + chatE2EWord(1)));
  EXPECT_TRUE(shortLogin.waitClosed());
  EXPECT_TRUE(server->waitForOutput(refusal("invalid chat character credentials"))) << server->output();
  EXPECT_EQ(server->output().find("reset"), std::string::npos) << server->output();
}

TEST_F(ChatE2E, BannedPlayersAndAddressesAreRefused) {
  start();
  auto [id, world] = inWorld();
  const auto db = openWorld();
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->exec("INSERT INTO player_bans (player_id) VALUES (?)", id));
  chatTestClient banned = chatFrom("127.0.0.1");
  ASSERT_FALSE(banned.login(id));
  EXPECT_TRUE(banned.waitClosed());
  EXPECT_TRUE(server->waitForOutput(refusal("Game access is banned."))) << server->output();

  ASSERT_FALSE(db->exec("DELETE FROM player_bans"));
  ASSERT_FALSE(db->exec("INSERT INTO ip_bans (ip) VALUES ('127.0.0.1')"));
  chatTestClient fromBannedAddress = chatFrom("127.0.0.1");
  ASSERT_FALSE(fromBannedAddress.login(id));
  EXPECT_TRUE(fromBannedAddress.waitClosed());

  ASSERT_FALSE(db->exec("DELETE FROM ip_bans"));
  chatTestClient allowed = chatFrom("127.0.0.1");
  ASSERT_FALSE(allowed.login(id));
  auto batch = allowed.readBatch();
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(batch->size(), 4u);
}

TEST_F(ChatE2E, ALaterLayoutJoinNamesTheChatServerAndAStopEndsChatConnections) {
  start();
  const std::uint32_t id = newCharacter();
  select(id);
  gameClient world = joinWorld(id, laterLayoutMark);
  std::optional<packetBytes> address;
  for (int i = 0; i < 10000 && !address; ++i) {
    auto p = world.readPacket(std::chrono::seconds(20));
    ASSERT_TRUE(p && !p->empty()) << server->output();
    if (p->size() >= 20 && getBE16(*p, 2) == 1 && getBE32(*p, 16) == 0x43) address = *p;
  }
  ASSERT_TRUE(address);
  // "127.0.0.1" has 9 characters: length 45 (the client reads the 3 bytes
  // of padding to 48 and drops them; the packets after it still parse).
  ASSERT_EQ(address->size(), 45u);
  EXPECT_EQ(getBE16(*address, 6), 45);
  EXPECT_EQ(getBE32(*address, 24), 9u);
  EXPECT_EQ(std::string(address->begin() + 28, address->begin() + 37), "127.0.0.1");
  EXPECT_EQ(getBE32(*address, 37), static_cast<std::uint32_t>(chatPort()));
  EXPECT_EQ(getBE32(*address, 41), 0u);
  for (;;) {
    auto p = world.readPacket(std::chrono::seconds(20));
    ASSERT_TRUE(p && !p->empty()) << "the picture after the address did not parse\n" << server->output();
    if (isGame(*p) && laterType(*p) == gameTimeMessage) break;
  }

  chatTestClient chat = chatFrom("127.0.0.1");
  ASSERT_FALSE(chat.login(id));
  ASSERT_TRUE(chat.readBatch());
  chatTestClient waiting = chatFrom();  // greeted, never logs in
  server->sendSignal(SIGTERM);
  EXPECT_TRUE(chat.waitClosed(std::chrono::seconds(30)));
  EXPECT_TRUE(waiting.waitClosed(std::chrono::seconds(30)));
  const auto ended = server->wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended && ended->status) << server->output();
  EXPECT_EQ(*ended->status, 0) << server->output();
  server.reset();
}

}  // namespace
}  // namespace qv::testing
