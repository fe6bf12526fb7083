#pragma once
// A world runtime with real zone tasks on a manual clock, and the world
// port's handler on a loopback listener of its own, whose connections report
// how they ended.
#include "database/database.hpp"
#include "dispatch/dispatch.hpp"
#include "net/io_runtime.hpp"
#include "net/tcp.hpp"
#include "protocol/bytes.hpp"
#include "session/world_session.hpp"
#include "chat_rules/vicinity.hpp"
#include "support/game_client.hpp"
#include "task/mailbox.hpp"
#include "simulation/world_directory.hpp"
#include "world/world_runtime.hpp"
#include "worldport/world_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv {

using bytes = std::vector<std::uint8_t>;

// A frame of `length` bytes: the first word, the packet type, the length;
// the words 1 and 0 at 8 and 12; the rest zero. Use wire() to pad it.
inline bytes frame(std::uint16_t type, std::size_t length, std::uint16_t first = 1) {
  bytes p(length, 0);
  putU16(p, 0, first);
  putU16(p, 2, type);
  putU16(p, 4, 1);
  putU16(p, 6, static_cast<std::uint16_t>(length));
  putU32(p, 8, 1);
  return p;
}
inline bytes wire(bytes p) {
  p.resize(paddedLength(p.size()), 0);
  return p;
}
inline bytes joinPacket(std::uint32_t player, bool later = false, std::size_t length = 24) {
  bytes p = frame(1, length, later ? 0xDFDF : 1);
  putU32(p, 16, 0x1B);
  if (length >= 24) putU32(p, 20, player);
  return p;
}
inline bytes pingPacket(std::size_t length = 24) {
  bytes p = frame(11, length);
  for (std::size_t i = 16; i < length; ++i) p[i] = static_cast<std::uint8_t>(0xA0 + i);
  return p;
}
// A classic game message packet around `message` (compressed when `flag`).
inline bytes gamePacket(const bytes& message, std::uint32_t flag = 0) {
  bytes p = frame(10, 20 + message.size());
  putU32(p, 16, flag);
  std::copy(message.begin(), message.end(), p.begin() + 20);
  return p;
}
// A later-layout game message packet: the message follows the frame header.
inline bytes laterGamePacket(const bytes& message) {
  bytes p = frame(10, 16 + message.size(), 0xDFDF);
  std::copy(message.begin(), message.end(), p.begin() + 16);
  return p;
}
// A message of `type` for character `id`, `size` bytes long, with words.
inline bytes gameMessage(std::uint32_t type, std::uint32_t id, std::size_t size,
                         std::initializer_list<std::pair<std::size_t, std::uint32_t>> words = {}) {
  bytes m(std::max<std::size_t>(size, 12), 0);
  putU32(m, 0, type);
  putU32(m, 4, 50000);
  putU32(m, 8, id);
  for (const auto& [at, v] : words) putU32(m, at, v);
  m.resize(size);
  return m;
}
inline bytes characterAction(std::uint32_t id, std::uint32_t action) {
  return gameMessage(0x5E477770, id, 36, {{16, action}});
}

struct recordedVicinity {
  std::uint32_t kind;
  std::string text;
  bytes metadata;
};

class WorldPortTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t player = 7;
  std::filesystem::path dbDir;
  worldDatabase database;

  WorldPortTest() {
    world.clock = &clock;
    world.gameSeconds = 48600;
    world.clockStarted = clock.wallNow();
    hooks.zone.joinWorldClient = [this](server& zone, const std::shared_ptr<worldClient>& c, std::uint32_t id) {
      std::function<void(std::uint32_t)> gate;
      {
        std::lock_guard lock(mu);
        gate = joinGate;
      }
      if (gate) gate(id);
      error err = joinWorldClient(zone, c, id);
      std::lock_guard lock(mu);
      joins.emplace_back(id, err);
      return err;
    };
    hooks.zone.leaveWorldClient = [this](server& zone, const std::shared_ptr<worldClient>& c) {
      leaveWorldClient(zone, c);
      std::lock_guard lock(mu);
      ++leaves;
      messagesAtLeave.push_back(messages.size());
    };
    hooks.zone.handleWorldMessage = [this](server& zone, const std::shared_ptr<worldClient>& c,
                                           std::span<const std::uint8_t> m) {
      std::function<void(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>)> also;
      {
        std::lock_guard lock(mu);
        if (m.size() >= 4 && getU32(m, 0) == barrierMessage) {
          ++barriers;
          return error{};
        }
        messages.emplace_back(m.begin(), m.end());
        lastClient = c;
        also = messageHook;
      }
      if (also) also(zone, c, m);
      return handleWorldMessage(zone, c, m);
    };
    hooks.zone.prepareVicinity = [this](server&, zoneVicinity& v) {
      std::lock_guard lock(mu);
      lines.push_back({v.kind, v.message, v.metadata});
      if (deliveryHook) v.delivery = [hook = deliveryHook, text = v.message] { return hook(text); };
      return error{};
    };
  }

  void SetUp() override {
    // The join checks bans and stores the connection time and address.
    static std::atomic<int> runs = 0;
    dbDir = std::filesystem::temp_directory_path() /
            ("worldport_" + std::to_string(::getpid()) + "_" + std::to_string(runs++));
    openDatabaseOptions o;
    o.migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR).value();
    o.dataDir = (dbDir / "data").string();
    auto db = openDatabase(database, o);
    ASSERT_TRUE(db) << db.error().message();
    world.db = *db;
    auto made = newWorldRuntime(world, {}, hooks);
    ASSERT_TRUE(made) << made.error().message();
    rt = *made;
    world.world = rt;
    addPlayer(player, "Seven");
    listen();
  }

  // A player of the zone of `playfield`.
  void addPlayer(std::uint32_t id, const std::string& name, std::uint32_t playfield = 950) {
    playerCreation c{std::make_shared<character>(), {}};
    c.player->id = id;
    c.player->name = name;
    c.player->playfield = playfield;
    auto answer = c.reply;
    ASSERT_FALSE(rt->playerCreations.send(std::move(c)));
    answer.get()->ready.wait();
  }

  void TearDown() override {
    // Connections still open end before the network stops, so no coroutine
    // is left suspended.
    std::vector<std::shared_ptr<tcpConn>> open;
    {
      std::lock_guard lock(mu);
      open = conns;
    }
    for (auto& c : open) c->close();
    while (reported < static_cast<int>(open.size())) (void)nextEnd();
    if (world.tasks) {
      world.tasks->stopping().close();
      world.tasks->done().wait();
    }
    closeListener();
    net.stop();
    if (rt) rt->stop();
    world.world.reset();
    world.db.reset();
    (void)closeDatabase(database);
    std::filesystem::remove_all(dbDir);
  }

  // Listens on an ephemeral loopback port and serves each connection with
  // the world port's handler, reporting its result on `ended`.
  void listen() {
    setHandler(worldPortHandler(world));
    auto ex = boost::asio::make_strand(net.context());
    acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(
        ex, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor->local_endpoint().port();
    boost::asio::co_spawn(ex, accept(), boost::asio::detached);
  }
  awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto sock = co_await acceptor->async_accept(boost::asio::make_strand(net.context()),
                                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      auto conn = std::make_shared<tcpConn>(std::move(sock));
      {
        std::lock_guard lock(mu);
        conns.push_back(conn);
      }
      boost::asio::co_spawn(conn->executor(), serve(conn), boost::asio::detached);
    }
  }
  awaitable<void> serve(std::shared_ptr<tcpConn> conn) {
    connHandler h;
    {
      std::lock_guard lock(mu);
      h = handler;
    }
    const error err = co_await h(conn);
    conn->close();
    (void)ended.send(err);
  }
  void closeListener() {
    if (!acceptor) return;
    std::promise<void> closed;
    boost::asio::post(acceptor->get_executor(), [&] {
      boost::system::error_code ec;
      acceptor->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }

  // Serves later connections with `h` instead.
  void setHandler(connHandler h) {
    std::lock_guard lock(mu);
    handler = std::move(h);
  }

  testing::gameClient connect() { return testing::mustConnect(port); }
  // How the next connection to end ended (fails the test after 10 s).
  error nextEnd() {
    std::optional<error> err;
    ended.receiveUntil(systemClock().now() + std::chrono::seconds(10), err);
    EXPECT_TRUE(err) << "no connection ended";
    ++reported;
    return err.value_or(error("no connection ended"));
  }
  // Sends a ping and waits for its answer, then for the zones: the loop hands
  // game messages and vicinity lines to the zone after it has answered the
  // ping, so a joined connection sends a message of its own behind them and
  // waits until its zone has run it; each zone is then asked for nothing
  // behind everything else it was given.
  enum class joinedAs { none, classic, later };
  void roundTrip(testing::gameClient& c, joinedAs layout = joinedAs::classic) {
    ASSERT_FALSE(c.send(wire(pingPacket())));
    auto answer = c.readPacket();
    // The game messages the zone sent before it (a join's first picture, for
    // a later client with the chat server's address, system message 0x43) come first.
    const auto joinPacket = [](const testing::packetBytes& p) {
      return p.size() >= 4 && (testing::getBE16(p, 2) == 10 ||
                               (p.size() >= 20 && testing::getBE16(p, 2) == 1 && testing::getBE32(p, 16) == 0x43));
    };
    while (answer && joinPacket(*answer)) answer = c.readPacket();
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_EQ(testing::getBE16(*answer, 2), 11) << "expected the ping answer first";
    if (layout != joinedAs::none) passBarrier(c, layout);
    auto zones = snapshot(*rt);
    ASSERT_TRUE(zones) << zones.error().message();
    for (const auto& [playfield, zone] : zones->zones) {
      zoneRequest behind{true, nullptr, reply<error>()};
      const reply<error> done = behind.done;
      if (!zone->commands.send(std::move(behind))) (void)done.get();
    }
  }
  // Sends a message of its own behind what the joined connection sent and
  // waits until its zone has run it (only that zone: others may be held).
  void passBarrier(testing::gameClient& c, joinedAs layout = joinedAs::classic) {
    int before;
    {
      std::lock_guard lock(mu);
      before = barriers;
    }
    bytes barrier(16, 0);
    putU32(barrier, 0, barrierMessage);
    ASSERT_FALSE(c.send(wire(layout == joinedAs::later ? laterGamePacket(barrier) : gamePacket(barrier))));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (barriers > before) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the zone never ran the connection's messages";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void admit(const std::string& ip = "127.0.0.1") { world.loginAdmissions->record(player, ip); }
  // A connection joined as the player.
  testing::gameClient joined(bool later = false) {
    admit();
    testing::gameClient c = connect();
    EXPECT_FALSE(c.send(wire(joinPacket(player, later))));
    roundTrip(c, later ? joinedAs::later : joinedAs::classic);
    return c;
  }

  std::vector<bytes> takeMessages() {
    std::lock_guard lock(mu);
    return std::exchange(messages, {});
  }

  manualClock clock;
  server world;
  worldHooks hooks;
  std::shared_ptr<worldRuntime> rt;
  netRuntime net{2};
  connHandler handler;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  int port = 0;
  mailbox<error> ended;
  int reported = 0;  // ends taken from `ended`
  std::vector<std::shared_ptr<tcpConn>> conns;

  std::mutex mu;
  std::vector<bytes> messages;
  std::shared_ptr<worldClient> lastClient;
  std::vector<recordedVicinity> lines;
  int leaves = 0;
  std::vector<std::size_t> messagesAtLeave;  // at each leave, how many messages had run
  // Messages of this type are not recorded: roundTrip counts them here.
  static constexpr std::uint32_t barrierMessage = 0x7E57BA55;
  int barriers = 0;
  // Runs on the zone before each join step (a test holds the zone with it).
  std::function<void(std::uint32_t)> joinGate;
  // Set before a line is prepared: the prepared line's hand-over to the chat
  // task, given its text (it runs on the connection's offloaded task).
  std::function<error(const std::string&)> deliveryHook;
  // Runs on the zone before each recorded message's handler.
  std::function<void(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>)> messageHook;
  std::vector<std::pair<std::uint32_t, error>> joins;  // each join step's player and answer
};

}  // namespace qv
