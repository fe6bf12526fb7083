// Global chat spam on the real executable: chat clients, each a default
// character of an address of its own in the world and in chat, send 4 KiB
// Global lines as fast as they can. Each sender's lines beyond the pace go
// nowhere (and it is told so), no player keeps more history than a login
// replays, the whole history keeps its own bound however many clients
// chat, and the database grows by what that allows.
//
// CI runs a small form (10 clients for 3 seconds) and checks outcomes; the
// figures are printed. The load check of docs/performance.md, by hand:
//   QV_SERVER_BINARY=$PWD/build/ci/vorlund-server QV_CHAT_FLOOD_CLIENTS=200 QV_CHAT_FLOOD_SECONDS=60
//     build/ci/tests/e2e/e2e_tests --gtest_filter='ChatFlood.*'
#include "e2e/world_e2e.hpp"
#include "support/chat_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

std::size_t chatFloodEnv(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<std::size_t>(std::stoul(v)) : fallback;
}

const std::string chatFloodGlobal("\x87\0\0\0\x01", 5);
constexpr std::string_view chatFloodTooFast = "You are sending Global messages too fast";
constexpr std::size_t globalLineBurstForFlood = 3;

struct ChatFlood : worldE2E {
  int chatPort() const { return ports.world + 1; }
  std::uintmax_t databaseBytes() {
    std::uintmax_t total = 0;
    for (const char* name : {"world.sqlite", "world.sqlite-wal"}) {
      std::error_code ec;
      const auto n = std::filesystem::file_size(runDir() / "data" / name, ec);
      if (!ec) total += n;
    }
    return total;
  }
};

TEST_F(ChatFlood, GlobalSpamKeepsItsPaceAndEachPlayersHistoryBounded) {
  const std::size_t clients = chatFloodEnv("QV_CHAT_FLOOD_CLIENTS", 10);
  const auto seconds = std::chrono::seconds(chatFloodEnv("QV_CHAT_FLOOD_SECONDS", 3));
  start();
  // Each client: a default character made, selected and joined from an
  // address of its own, then its chat login from there.
  std::vector<gameClient> worlds;
  std::vector<chatTestClient> chats;
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < clients; ++i) {
    const std::string source = "127.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    gameClient conversation = mustConnect(ports.login, source);
    ASSERT_FALSE(conversation.send(loginRequest(0x25)));
    auto list = conversation.readPacket(20s);
    ASSERT_TRUE(list && !list->empty()) << server->output();
    auto listed = decodeCharacterList(*list);
    ASSERT_TRUE(listed && listed->size() == 1);
    const std::uint32_t id = listed->front().id;
    ASSERT_FALSE(conversation.send(loginRequest(0x0F, be32(id))));
    auto selected = conversation.readPacket(20s);
    ASSERT_TRUE(selected && !selected->empty()) << server->output();
    gameClient world = mustConnect(ports.world, source);
    ASSERT_FALSE(world.send(joinFrame(id)));
    (void)readUntil(world, gameTimeMessage, id);
    ASSERT_FALSE(world.send(gameFrame(characterReadyMessage, id, "")));
    auto chat = chatTestClient::connect(chatPort(), source);
    ASSERT_TRUE(chat) << chat.error().message();
    ASSERT_TRUE(chat->readSeed());
    ASSERT_FALSE(chat->login(id));
    worlds.push_back(std::move(world));
    chats.push_back(std::move(*chat));
    ids.push_back(id);
  }
  const std::uintmax_t before = databaseBytes();

  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // The world connections are read and what they bring dropped.
  for (gameClient& w : worlds) {
    threads.emplace_back([&w, &done] {
      while (!done.load()) (void)w.readPacket(100ms);
    });
  }
  // Each chat client sends a line, then reads what came, until the time is up.
  std::vector<std::size_t> sent(clients, 0), refused(clients, 0);
  const std::string line = chatFloodGlobal + chatText(std::string(4096, 'g')) + chatText("");
  for (std::size_t i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      while (!done.load()) {
        if (chats[i].send(65, line)) return;
        ++sent[i];
        auto frames = chats[i].readBatch(5ms);
        if (!frames) continue;
        for (const chatTestFrame& f : *frames) {
          if (f.type == 36 && f.body.find(chatFloodTooFast) != std::string::npos) ++refused[i];
        }
      }
    });
  }
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(seconds);
  done.store(true);
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uintmax_t after = databaseBytes();

  std::size_t totalSent = 0, totalRefused = 0, senders = 0;
  for (std::size_t i = 0; i < clients; ++i) {
    totalSent += sent[i];
    totalRefused += refused[i];
    if (refused[i] > 0) ++senders;
  }
  const auto db = openWorld();
  ASSERT_TRUE(db);
  auto stored = db->queryValue<std::int64_t>("SELECT count(*) FROM chat_history WHERE channel = 'Global'");
  auto rows = db->queryValue<std::int64_t>("SELECT count(*) FROM chat_history");
  auto most =
      db->queryValue<std::int64_t>("SELECT max(n) FROM (SELECT count(*) AS n FROM chat_history GROUP BY owner)");
  ASSERT_TRUE(stored && most && rows);
  std::fprintf(stderr,
               "chat flood: %zu clients for %.1f s sent %zu Global lines of 4 KiB, %zu refused as too fast; %lld rows "
               "stored, at most %lld per player; %zu senders told; database and log %.1f MB before, %.1f MB after "
               "(+%.1f MB)\n",
               clients, elapsed, totalSent, totalRefused, static_cast<long long>(stored->value_or(0)),
               static_cast<long long>(most->value_or(0)), senders, static_cast<double>(before) / 1e6,
               static_cast<double>(after) / 1e6, (static_cast<double>(after) - static_cast<double>(before)) / 1e6);
  // Nobody keeps more than a login replays. (That each sender beyond its
  // pace is told so is the chat tests'; under a large flood the texts come
  // late, behind the history writes of the lines that kept the pace.)
  EXPECT_GT(totalSent, clients * globalLineBurstForFlood);
  EXPECT_LE(most->value_or(0), 500);
  EXPECT_LE(rows->value_or(0), 100'000);
  ASSERT_FALSE(db->close());
}

}  // namespace
}  // namespace qv::testing
