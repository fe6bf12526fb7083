// Round trips through the world port's connection loop on loopback.
//
// N clients join their characters (one world runtime with its zone task) and
// each sends a ping every 100 ms; the time from the write of a ping to the
// read of its answer is recorded. In the same run the same clients' pings go
// to a bare Asio echo (read a framed packet, write it back) for comparison.
// The two phases alternate, each for the given seconds. The database is a
// fresh migrated world in a temporary directory (the join checks bans and
// writes the connection time and address on it).
//
// Usage: bench_world_port [clients=1000] [seconds=10] [rounds=2]
#include "database/database.hpp"
#include "dispatch/dispatch.hpp"
#include "net/framing.hpp"
#include "net/io_runtime.hpp"
#include "net/tcp.hpp"
#include "protocol/bytes.hpp"
#include "session/world_session.hpp"
#include "simulation/world_directory.hpp"
#include "world/world_runtime.hpp"
#include "worldport/world_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

namespace asio = boost::asio;
using benchClock = std::chrono::steady_clock;
using bytes = std::vector<std::uint8_t>;

constexpr std::size_t pingLength = 28;  // the header, the word 16, a send time

// Accepts on an ephemeral loopback port and runs `handler` on each connection;
// `live` counts the connections whose handler has not yet returned.
int serve(netRuntime& net, connHandler handler, std::atomic<int>& live) {
  auto acc = listenTCP(asio::make_strand(net.context()), 0);
  if (!acc) throw std::runtime_error(acc.error().message());
  auto a = *acc;
  const int port = a->local_endpoint().port();
  auto loop = [a, handler, &net, &live]() -> awaitable<void> {
    for (;;) {
      boost::system::error_code ec;
      auto sock =
          co_await a->async_accept(asio::make_strand(net.context()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      sock.set_option(asio::ip::tcp::no_delay(true));
      auto conn = std::make_shared<tcpConn>(std::move(sock));
      ++live;
      auto run = [conn, handler, &live]() -> awaitable<void> {
        (void)co_await handler(conn);
        conn->close();
        --live;
      };
      asio::co_spawn(conn->executor(), std::move(run), asio::detached);
    }
  };
  asio::co_spawn(a->get_executor(), std::move(loop), asio::detached);
  return port;
}

// The bare echo: each framed packet written back as it came, padded.
awaitable<error> echo(std::shared_ptr<netConn> conn) {
  for (;;) {
    auto packet = co_await readPacket(*conn);
    if (!packet) co_return error{};
    packet->resize(paddedLength(packet->size()), 0);
    if (error err = co_await conn->write(*packet)) co_return err;
  }
}

int dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void writeAll(int fd, const bytes& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    const ssize_t n = ::write(fd, b.data() + off, b.size() - off);
    if (n <= 0) throw std::runtime_error("write");
    off += static_cast<std::size_t>(n);
  }
}

void readAll(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t off = 0;
  while (off < n) {
    const ssize_t got = ::read(fd, out + off, n - off);
    if (got <= 0) throw std::runtime_error("read");
    off += static_cast<std::size_t>(got);
  }
}

// One framed packet, its padding dropped.
bytes readPacketFrom(int fd) {
  bytes p(16);
  readAll(fd, p.data(), p.size());
  const std::size_t length = getU16(p, 6);
  if (length < 16) throw std::runtime_error("packet length");
  p.resize(paddedLength(length));
  readAll(fd, p.data() + 16, p.size() - 16);
  p.resize(length);
  return p;
}

// Game messages (a join's first picture, players coming into view) are
// passed over; only ping answers count.
bool isPingAnswer(const bytes& p) { return getU16(p, 2) == 11; }

bytes pingPacket(std::int64_t sent) {
  bytes p(pingLength, 0);
  putU16(p, 0, 1);
  putU16(p, 2, 11);
  putU16(p, 4, 1);
  putU16(p, 6, pingLength);
  putU32(p, 20, static_cast<std::uint32_t>(static_cast<std::uint64_t>(sent) >> 32));
  putU32(p, 24, static_cast<std::uint32_t>(sent));
  return p;
}

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(benchClock::now().time_since_epoch()).count();
}

// Every client pings every 100 ms (staggered) for `seconds`; answers the
// round trips in microseconds.
std::vector<double> pingFor(const std::vector<int>& fds, double seconds) {
  const int ep = ::epoll_create1(0);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  const std::int64_t period = 100'000'000;
  const std::int64_t start = nowNanos();
  const std::int64_t end = start + static_cast<std::int64_t>(seconds * 1e9);
  std::vector<std::int64_t> next(fds.size());
  const auto count = static_cast<std::int64_t>(fds.size());
  for (std::size_t i = 0; i < fds.size(); ++i) next[i] = start + period * static_cast<std::int64_t>(i) / count;
  std::vector<double> rtts;
  std::vector<epoll_event> events(256);
  std::size_t outstanding = 0;
  std::size_t cursor = 0;
  for (;;) {
    std::int64_t now = nowNanos();
    if (now < end) {
      // The clients fall due in turn, so only the next one is looked at.
      while (next[cursor] <= now) {
        writeAll(fds[cursor], pingPacket(now));
        ++outstanding;
        next[cursor] += period;
        cursor = (cursor + 1) % fds.size();
      }
    } else if (outstanding == 0) {
      break;
    }
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1);
    for (int k = 0; k < n; ++k) {
      const bytes answer = readPacketFrom(fds[events[k].data.u64]);
      if (!isPingAnswer(answer)) continue;
      const std::int64_t sent = static_cast<std::int64_t>(std::uint64_t{getU32(answer, 20)} << 32 | getU32(answer, 24));
      rtts.push_back(static_cast<double>(nowNanos() - sent) / 1e3);
      --outstanding;
    }
  }
  ::close(ep);
  return rtts;
}

void report(const char* what, std::vector<double> rtts) {
  std::sort(rtts.begin(), rtts.end());
  const auto at = [&](double q) { return rtts[static_cast<std::size_t>(q * static_cast<double>(rtts.size() - 1))]; };
  std::printf("%-12s round trips %7zu  p50 %8.1f us  p99 %8.1f us  max %9.1f us\n", what, rtts.size(), at(0.5),
              at(0.99), rtts.back());
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 2;

  server world;
  worldDatabase database;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench_world_port_" + std::to_string(::getpid()));
  openDatabaseOptions o;
  o.migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR).value();
  o.dataDir = (dir / "data").string();
  auto db = openDatabase(database, o);
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().message().c_str());
    return 1;
  }
  world.db = *db;
  worldHooks hooks;
  hooks.zone.joinWorldClient = [](server& zone, const std::shared_ptr<worldClient>& c, std::uint32_t id) {
    return joinWorldClient(zone, c, id);
  };
  hooks.zone.leaveWorldClient = [](server& zone, const std::shared_ptr<worldClient>& c) { leaveWorldClient(zone, c); };
  hooks.zone.handleWorldMessage = [](server& zone, const std::shared_ptr<worldClient>& c,
                                     std::span<const std::uint8_t> m) { return handleWorldMessage(zone, c, m); };
  auto made = newWorldRuntime(world, {}, hooks);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  world.world = *made;
  for (int i = 1; i <= clients; ++i) {
    playerCreation c{std::make_shared<character>(), {}};
    c.player->id = static_cast<std::uint32_t>(i);
    c.player->playfield = 950;
    auto answer = c.reply;
    if (world.world->playerCreations.send(std::move(c))) return 1;
    answer.get()->ready.wait();
    world.loginAdmissions->record(static_cast<std::uint32_t>(i), "127.0.0.1");
  }
  {
    netRuntime net;
    std::atomic<int> live = 0;
    const int worldPort = serve(net, worldPortHandler(world), live);
    const connHandler echoHandler = [](std::shared_ptr<netConn> conn) { return echo(std::move(conn)); };
    const int echoPort = serve(net, echoHandler, live);
    std::vector<int> worldFDs, echoFDs;
    for (int i = 1; i <= clients; ++i) {
      worldFDs.push_back(dial(worldPort));
      bytes join(24, 0);
      putU16(join, 0, 1);
      putU16(join, 2, 1);
      putU16(join, 6, 24);
      putU32(join, 16, 0x1B);
      putU32(join, 20, static_cast<std::uint32_t>(i));
      writeAll(worldFDs.back(), join);
      // The join has run once its connection answers a ping; its first
      // picture comes before the answer.
      writeAll(worldFDs.back(), pingPacket(nowNanos()));
      while (!isPingAnswer(readPacketFrom(worldFDs.back()))) {
      }
      echoFDs.push_back(dial(echoPort));
    }
    std::printf("%d clients, a ping each every 100 ms, %.0f s per phase\n", clients, seconds);
    for (int r = 0; r < rounds; ++r) {
      report("world loop", pingFor(worldFDs, seconds));
      report("bare echo", pingFor(echoFDs, seconds));
    }
    for (int fd : worldFDs) ::close(fd);
    for (int fd : echoFDs) ::close(fd);
    // The connections end (and the zone runs their leaves) before the
    // network stops, so no coroutine is left suspended.
    while (live > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    net.stop();
  }
  world.world->stop();
  world.world.reset();
  world.db.reset();
  (void)closeDatabase(database);
  std::filesystem::remove_all(dir);
  return 0;
}
