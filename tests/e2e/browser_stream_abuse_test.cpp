// Hostile browser stream clients against the real executable: 200 visitors
// that make the server write to them but never read keep its memory bounded
// while a browser that reads is still served.
//
// The memory check prints its figures; by hand against another build:
//   QV_SERVER_BINARY=$PWD/build/release/vorlund-server build/ci/tests/e2e/e2e_tests
//     --gtest_filter='BrowserStreamAbuseE2E.NonReading*'
#include "e2e/world_e2e.hpp"
#include "support/chat_client.hpp"
#include "support/sanitizer.hpp"
#include "support/websocket_client.hpp"

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

namespace qv::testing {
namespace {

constexpr std::uint32_t streamPlayer = 4343;
const std::string streamCookie = "QRSTUVWXYZABCDEFGHIJKLMNOP";

struct BrowserStreamAbuseE2E : worldE2E {
  void SetUp() override {
    makeWorld();
    auto db = openWorld();
    ASSERT_TRUE(db);
    storeCharacter(*db, streamPlayer, "Stream Walker", "secret",
                   {{"browser_token_hash", sha256Hex(streamCookie)}, {"playfield", 950}});
  }
  wsOptions chatSocket() const {
    wsOptions o;
    o.path = "/browser-chat";
    o.subprotocol = "qv-stream-v1";
    o.headers.emplace_back("Cookie", "qv_client=" + streamCookie);
    return o;
  }
};

// The resident memory of a process in bytes (0 once it is gone).
std::size_t residentBytes(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
  }
  return 0;
}

std::string chatEcho(std::size_t n) { return chatFrameBytes(100, std::string(n, 'e')); }

TEST_F(BrowserStreamAbuseE2E, NonReadingVisitorsKeepTheServersMemoryBoundedWhileAReaderIsServed) {
  constexpr int visitors = 200;
  constexpr int addresses = 40;
  constexpr std::uint32_t firstVisitor = 6000;
  {
    auto db = openWorld();
    ASSERT_TRUE(db);
    for (int i = 0; i <= visitors; ++i) {
      const std::uint32_t id = firstVisitor + static_cast<std::uint32_t>(i);
      storeCharacter(*db, id, fmt::format("Visitor{}", i), "secret",
                     {{"browser_token_hash", sha256Hex(fmt::format("VISITORCOOKIE{:013d}", i))}, {"playfield", 950}});
    }
  }
  start();
  const std::size_t before = residentBytes(server->pid());
  const auto options = [](const std::string& path, int i) {
    wsOptions o;
    o.path = path;
    o.subprotocol = "qv-stream-v1";
    o.headers.emplace_back("Cookie", fmt::format("qv_client=VISITORCOOKIE{:013d}", i));
    o.source = fmt::format("127.8.{}.{}", i % addresses / 250, i % addresses % 250 + 1);
    o.timeout = std::chrono::seconds(5);
    return o;
  };

  // Each visitor joins the world and chat over streams, then asks the chat
  // server for 60 KB echoes, just under 8 MiB of output in all (a stream's own limit), and reads none of it.
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak.store(std::max(peak.load(), residentBytes(server->pid())));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::atomic<int> joined{0};
  std::vector<std::thread> floods;
  std::mutex held;
  std::vector<wsClient> sockets;
  constexpr int threads = 8;
  for (int t = 0; t < threads; ++t) {
    floods.emplace_back([&, t] {
      struct visitor {
        std::optional<wsClient> world, chat;
        std::uint64_t position = 0;
        bool done = false;
      };
      std::vector<visitor> mine;
      for (int i = t; i < visitors; i += threads) {
        visitor v;
        const std::uint32_t id = firstVisitor + static_cast<std::uint32_t>(i);
        auto w = wsClient::connect(ports.http, options("/browser-world", i));
        if (w && w->open() && !w->sendHandshake(numberedStreamID(0x100000 + i), "0", "0")) {
          const packetBytes join = joinFrame(id);
          (void)w->sendData(0, std::string(join.begin(), join.end()));
          // Only a character in the world may log into chat: the visitor
          // reads until its join is answered, and never again.
          std::string bytes;
          for (int m = 0; m < 2000 && bytes.find(be32(gameTimeMessage)) == std::string::npos; ++m) {
            auto got = w->read(std::chrono::seconds(30));
            if (!got || got->what == wsMessage::close) break;
            if (auto f = got->what == wsMessage::binary ? parseStreamFrame(got->data) : std::nullopt)
              bytes += f->payload;
          }
          v.world.emplace(std::move(*w));
        }
        auto c = wsClient::connect(ports.http, options("/browser-chat", i));
        if (c && c->open() && !c->sendHandshake(numberedStreamID(0x200000 + i), "0", "0")) {
          const std::string login = chatLoginFrame(id);
          (void)c->sendData(0, login);
          v.position = login.size();
          v.chat.emplace(std::move(*c));
        }
        mine.push_back(std::move(v));
        ++joined;
      }
      for (int round = 0; round < 138; ++round) {
        for (visitor& v : mine) {
          if (v.done || !v.chat) continue;
          const std::string echo = chatEcho(60000);
          if (v.chat->sendData(v.position, echo)) v.done = true;
          v.position += echo.size();
        }
      }
      std::lock_guard g(held);
      for (visitor& v : mine) {
        if (v.world) sockets.push_back(std::move(*v.world));
        if (v.chat) sockets.push_back(std::move(*v.chat));
      }
    });
  }
  // The browser that reads: its world picture and a chat echo, mid-flood.
  while (joined.load() < visitors) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    const std::uint32_t id = firstVisitor + visitors;
    auto w = wsClient::connect(ports.http, options("/browser-world", visitors));
    ASSERT_TRUE(w && w->open()) << server->output();
    ASSERT_FALSE(w->sendHandshake(numberedStreamID(0x300000), "0", "0"));
    const packetBytes join = joinFrame(id);
    ASSERT_FALSE(w->sendData(0, std::string(join.begin(), join.end())));
    bool pictured = false;
    std::string bytes;
    for (int i = 0; i < 2000 && !pictured; ++i) {
      auto m = w->read(std::chrono::seconds(30));
      ASSERT_TRUE(m && m->what != wsMessage::close) << server->output();
      if (m->what == wsMessage::text) continue;
      auto f = parseStreamFrame(m->data);
      ASSERT_TRUE(f);
      bytes += f->payload;
      ASSERT_FALSE(w->sendAcknowledgement(f->position + f->payload.size()));
      pictured = bytes.find(be32(gameTimeMessage)) != std::string::npos;
    }
    EXPECT_TRUE(pictured);
    auto c = wsClient::connect(ports.http, options("/browser-chat", visitors));
    ASSERT_TRUE(c && c->open()) << server->output();
    ASSERT_FALSE(c->sendHandshake(numberedStreamID(0x300001), "0", "0"));
    const std::string login = chatLoginFrame(id);
    ASSERT_FALSE(c->sendData(0, login));
    ASSERT_FALSE(c->sendData(login.size(), chatFrameBytes(100, "still here")));
    std::string chat;
    bool echoed = false;
    for (int i = 0; i < 2000 && !echoed; ++i) {
      auto m = c->read(std::chrono::seconds(30));
      ASSERT_TRUE(m && m->what != wsMessage::close) << server->output();
      if (m->what == wsMessage::text) continue;
      auto f = parseStreamFrame(m->data);
      ASSERT_TRUE(f);
      chat += f->payload;
      ASSERT_FALSE(c->sendAcknowledgement(f->position + f->payload.size()));
      for (const auto& frame : takeChatFrames(chat))
        echoed = echoed || (frame.type == 100 && frame.body == "still here");
    }
    EXPECT_TRUE(echoed) << server->output();
  }
  for (auto& f : floods) f.join();
  const std::size_t flooded = residentBytes(server->pid());
  // The visitors go; what they held goes back to the system.
  sockets.clear();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  sampling.store(false);
  sampler.join();
  const std::size_t after = residentBytes(server->pid());
  std::fprintf(stderr,
               "stream flood: %d non-reading visitors from %d addresses; server memory %zu MB before, peak %zu MB, "
               "%zu MB at the end of the flood, %zu MB after they left\n",
               visitors, addresses, before >> 20, peak.load() >> 20, flooded >> 20, after >> 20);
  // A sanitizer's shadow memory and quarantine come on top of the server's own
  // (about 480 MB before any visitor under AddressSanitizer): there the bound
  // holds for what the flood adds. ThreadSanitizer keeps several times every
  // byte the streams hold (1.9 GB at the peak) and gives nothing back, so its
  // figure says nothing of the budget; the budget's own log line still must.
#if !defined(__SANITIZE_THREAD__)
  const std::size_t base = sanitizedBuild ? before : 0;
  EXPECT_LT(peak.load() > base ? peak.load() - base : 0, std::size_t{1} << 30);
#endif
  EXPECT_NE(server->output().find("Browser stream output over its"), std::string::npos);
}

}  // namespace
}  // namespace qv::testing
