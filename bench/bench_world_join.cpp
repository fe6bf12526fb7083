// The world join with 1,000 characters already in the playfield.
//
// 1,000 ready clients on real loopback sockets (each with its writer, drained
// by a reader thread) stand within view of one another in playfield 950. One
// more character then joins and leaves again, over and over: each join is
// timed from the call until its client has read the whole first picture from
// its socket. Beside it, in the same run, the same picture bytes are written
// straight to the same socket and timed until read. The leave is not timed.
// The database is a fresh migrated world in a temporary directory (the join
// writes the player's connection time and address on it).
//
// Usage: bench_world_join [observers=1000] [joins=300]
#include "database/database.hpp"
#include "net/client_writer.hpp"
#include "net/io_runtime.hpp"
#include "net/tcp.hpp"
#include "protocol/bytes.hpp"
#include "session/world_session.hpp"
#include "world/output.hpp"

#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qv {
namespace {

namespace asio = boost::asio;
using benchClock = std::chrono::steady_clock;

constexpr std::uint32_t playfield = 950;

struct socketPair {
  std::shared_ptr<tcpConn> server;
  int serverFD = -1;
  int clientFD = -1;
};

struct rig {
  netRuntime net;
  std::unique_ptr<server> zone = std::make_unique<server>();
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::vector<int> observerFDs;
  std::atomic<bool> stop = false;
  std::thread drain;
  worldDatabase world;
  std::filesystem::path dir;

  socketPair connect() {
    const auto port = acceptor->local_endpoint().port();
    socketPair p;
    p.clientFD = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(p.clientFD, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    asio::ip::tcp::socket s = acceptor->accept(asio::make_strand(net.context()));
    s.set_option(asio::ip::tcp::no_delay(true));
    p.serverFD = s.native_handle();
    p.server = std::make_shared<tcpConn>(std::move(s));
    return p;
  }

  std::shared_ptr<character> addCharacter(std::uint32_t id, float x, float z) {
    auto ch = std::make_shared<character>();
    ch->id = id;
    ch->name = "Observer " + std::to_string(id);
    ch->playfield = playfield;
    ch->position = {x, 10, z};
    ch->level = 1;
    ch->profession = 1;
    zone->characters[id] = ch;
    if (error err = zone->db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, ?)", id, ch->name,
                                   playfield)) {
      throw std::runtime_error(err.message());
    }
    if (error err = zone->db->exec("INSERT INTO players (id) VALUES (?)", id)) throw std::runtime_error(err.message());
    return ch;
  }

  explicit rig(int observers) {
    dir = std::filesystem::temp_directory_path() / ("bench_world_join_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    openDatabaseOptions o;
    o.migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR).value();
    o.dataDir = (dir / "data").string();
    auto db = openDatabase(world, o);
    if (!db) throw std::runtime_error(db.error().message());
    zone->db = *db;
    auto acc = listenTCP(net.context().get_executor(), 0);
    if (!acc) throw std::runtime_error(acc.error().message());
    acceptor = std::move(*acc);
    const int side = static_cast<int>(std::ceil(std::sqrt(observers)));
    for (int i = 0; i < observers; ++i) {
      const auto id = static_cast<std::uint32_t>(i + 1);
      // A 3-unit grid: everyone stands within view of everyone.
      addCharacter(id, 20 + 3.0f * static_cast<float>(i % side), 20 + 3.0f * static_cast<float>(i / side));
      socketPair p = connect();
      observerFDs.push_back(p.clientFD);
      auto c = std::make_shared<worldClient>();
      c->conn = p.server;
      c->remoteAddress = "127.0.0.1:1";
      startWriter(c->output, p.server, p.server->executor());
      if (error err = joinWorldClient(*zone, c, id)) throw std::runtime_error(err.message());
      c->loading = false;
    }
    drain = std::thread([this] { drainObservers(); });
  }
  ~rig() {
    for (auto& [id, c] : zone->clients) disconnect(*c);
    for (auto& [id, c] : zone->clients) c->output->writeDone().wait();
    stop = true;
    if (drain.joinable()) drain.join();
    for (int fd : observerFDs) ::close(fd);
    zone.reset();
    (void)closeDatabase(world);
    net.stop();
    std::filesystem::remove_all(dir);
  }

  void drainObservers() {
    const int ep = ::epoll_create1(0);
    for (int fd : observerFDs) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<epoll_event> events(256);
    std::vector<std::uint8_t> buf(1 << 16);
    while (!stop) {
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
      for (int k = 0; k < n; ++k) {
        while (::recv(events[static_cast<std::size_t>(k)].data.fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        }
      }
    }
    ::close(ep);
  }
};

// Reads exactly `n` bytes from `fd` (blocking), keeping them when asked.
void readBytes(int fd, std::size_t n, std::vector<std::uint8_t>* keep = nullptr) {
  std::vector<std::uint8_t> buf(1 << 16);
  while (n > 0) {
    const ssize_t r = ::recv(fd, buf.data(), std::min(n, buf.size()), 0);
    if (r <= 0) throw std::runtime_error("joiner starved");
    if (keep) keep->insert(keep->end(), buf.begin(), buf.begin() + r);
    n -= static_cast<std::size_t>(r);
  }
}

// Everything that arrives until the stream stays quiet for 300 ms.
std::vector<std::uint8_t> readQuiet(int fd) {
  std::vector<std::uint8_t> out, buf(1 << 16);
  timeval tv{0, 300'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + r);
  }
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  return out;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  const int observers = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int joins = argc > 2 ? std::atoi(argv[2]) : 300;
  rig r(observers);
  const std::uint32_t joinerID = static_cast<std::uint32_t>(observers + 1);
  r.addCharacter(joinerID, 25, 25);
  socketPair joiner = r.connect();
  auto client = std::make_shared<worldClient>();
  client->conn = joiner.server;
  client->remoteAddress = "127.0.0.1:2";
  startWriter(client->output, joiner.server, joiner.server->executor());

  // The first picture's bytes, as the client reads them.
  if (error err = joinWorldClient(*r.zone, client, joinerID)) {
    std::fprintf(stderr, "join: %s\n", err.message().c_str());
    return 1;
  }
  const std::vector<std::uint8_t> picture = readQuiet(joiner.clientFD);
  leaveWorldClient(*r.zone, client);
  std::size_t messages = 0;
  for (std::size_t at = 0; at + 8 <= picture.size(); at += paddedLength(getU16(picture, at + 6))) ++messages;

  std::vector<double> joined, bare, leaves;
  for (int i = 0; i < joins + 10; ++i) {
    auto t0 = benchClock::now();
    if (error err = joinWorldClient(*r.zone, client, joinerID)) {
      std::fprintf(stderr, "join: %s\n", err.message().c_str());
      return 1;
    }
    readBytes(joiner.clientFD, picture.size());
    auto t1 = benchClock::now();
    leaveWorldClient(*r.zone, client);
    auto left = benchClock::now();

    auto t2 = benchClock::now();
    for (std::size_t sent = 0; sent < picture.size();) {
      const ssize_t n = ::send(joiner.serverFD, picture.data() + sent, picture.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("bare send");
      sent += static_cast<std::size_t>(n);
    }
    readBytes(joiner.clientFD, picture.size());
    auto t3 = benchClock::now();
    if (i >= 10) {
      joined.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      bare.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
      leaves.push_back(std::chrono::duration<double, std::micro>(left - t1).count());
    }
  }
  disconnect(*client);
  client->output->writeDone().wait();
  ::close(joiner.clientFD);

  std::printf("first picture: %zu messages, %zu bytes, %d characters in view\n", messages, picture.size(), observers);
  std::printf("join (call until the picture is read): mean %.1f us, p50 %.1f us, p99 %.1f us, %.0f joins/s\n",
              mean(joined), percentile(joined, 0.5), percentile(joined, 0.99), 1e6 / mean(joined));
  std::printf("bare write of the same bytes:          mean %.1f us, p50 %.1f us, p99 %.1f us\n", mean(bare),
              percentile(bare, 0.5), percentile(bare, 0.99));
  std::printf("leave (the call, its removal shown to the others): mean %.1f us, p50 %.1f us, p99 %.1f us\n",
              mean(leaves), percentile(leaves, 0.5), percentile(leaves, 0.99));
  std::printf("ratio join / bare: mean %.1f, p99 %.1f\n", mean(joined) / mean(bare),
              percentile(joined, 0.99) / percentile(bare, 0.99));
  return 0;
}
