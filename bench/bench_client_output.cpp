// The output queues on real loopback sockets.
//
// 1. Broadcast latency: one 64-byte game message broadcast to N connected
//    clients, timed from the call until the last client has read it, beside a
//    bare loop that writes the same 64 bytes straight to the same sockets
//    (one send per socket, no queue), alternating in the same run.
// 2. Sustained load: N clients each receiving R messages a second for S
//    seconds (one broadcast per tick); CPU of the server side per message.
//
// Usage: bench_client_output [clients=1000] [rounds=300] [rate=60] [seconds=10]
#include "net/client_writer.hpp"
#include "net/io_runtime.hpp"
#include "net/tcp.hpp"
#include "protocol/message_packet.hpp"
#include "world/output.hpp"

#include "../tests/support/ready_client.hpp"

#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qv {
namespace {

namespace asio = boost::asio;
using benchClock = std::chrono::steady_clock;

// The rig puts every character in this playfield and both benchmarks broadcast to it, so one
// broadcast addresses all N clients.
constexpr std::uint32_t playfield = 100;

// The clock id decides whose time is read: the whole process, or the calling thread alone. Seconds
// and nanoseconds are joined, so 1 s and 500,000,000 ns give 1.5.
double cpuSeconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Both ends of the connections live in this process. Index i in clientFDs and serverFDs is the
// same connection, that of client id i + 1. The server descriptors belong to their tcpConn, so the
// rig closes just the client ends.
struct rig {
  netRuntime net;
  std::unique_ptr<server> zone = std::make_unique<server>();
  std::vector<int> clientFDs;  // the game clients' ends
  std::vector<int> serverFDs;  // the server's ends (inside the tcpConns)
  int epoll = -1;

  explicit rig(int n) {
    // Port 0 lets the kernel pick a free port, which is then read back from the acceptor.
    auto acc = listenTCP(net.context().get_executor(), 0);
    if (!acc) throw std::runtime_error(acc.error().message());
    const auto port = (*acc)->local_endpoint().port();
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The kernel completes a loopback connect before accept is called, so one thread can play
      // both sides. Connecting and accepting one at a time keeps the two descriptor lists in step.
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
      clientFDs.push_back(fd);
      asio::ip::tcp::socket s = (*acc)->accept(asio::make_strand(net.context()));
      // With Nagle's algorithm on, a small message could wait for the acknowledgement of the one
      // before, and the latency figures would measure that wait.
      s.set_option(asio::ip::tcp::no_delay(true));
      // Read the handle before the socket is moved into the tcpConn; afterwards s no longer holds
      // it.
      serverFDs.push_back(s.native_handle());
      auto conn = std::make_shared<tcpConn>(std::move(s));
      const auto id = static_cast<std::uint32_t>(i + 1);
      auto ch = std::make_shared<character>();
      ch->id = id;
      ch->playfield = playfield;
      zone->characters[id] = ch;
      auto c = readyClient(id, conn, false);
      startWriter(c->output, conn, conn->executor());
      zone->clients[id] = c;
    }
    epoll = ::epoll_create1(0);
    for (std::size_t i = 0; i < clientFDs.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      // The event carries the index and not the descriptor, so receive can look up both got[i] and
      // clientFDs[i]. The registration is level-triggered: bytes left unread are reported again.
      ev.data.u64 = i;
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, clientFDs[i], &ev);
    }
  }
  // All clients are disconnected before the first wait, so the writers can finish side by side.
  // The runtime stops last because the writers use executors from its context.
  ~rig() {
    for (auto& [id, c] : zone->clients) disconnect(*c);
    for (auto& [id, c] : zone->clients) c->output->writeDone().wait();
    for (int fd : clientFDs) ::close(fd);
    ::close(epoll);
    net.stop();
  }

  // Reads until every client has `each` more bytes.
  void receive(std::size_t each) {
    std::vector<std::size_t> got(clientFDs.size(), 0);
    std::size_t complete = 0;
    std::vector<epoll_event> events(256);
    std::uint8_t buf[4096];
    while (complete < clientFDs.size()) {
      // Ten seconds without a readable socket, or a failed wait, ends the run with an exception
      // instead of hanging it.
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10'000);
      if (n <= 0) throw std::runtime_error("clients starved");
      for (int k = 0; k < n; ++k) {
        const auto i = events[static_cast<std::size_t>(k)].data.u64;
        // A read never goes past `each`, so bytes of a later message stay in the socket for the
        // next call. With 40 of 64 bytes read, at most 24 more are taken.
        const std::size_t want = each - got[i];
        if (want == 0) continue;
        const ssize_t r = ::recv(clientFDs[i], buf, std::min(want, sizeof buf), MSG_DONTWAIT);
        if (r <= 0) continue;
        got[i] += static_cast<std::size_t>(r);
        if (got[i] == each) ++complete;
      }
    }
  }
};

// Sorts its own copy, so the caller's samples keep their order. With 300 samples, p = 0.99 gives
// index 297, the third largest; the clamp keeps p = 1 inside the vector. The samples must not be
// empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void latency(rig& r, int rounds) {
  // The sends and reads go by packet.size(), but the printed heading says 64 bytes as fixed text,
  // so a change of the body must change that text too.
  std::vector<std::uint8_t> body(28, 0x5A);
  const auto packet = messagePacket(0x11223344, 40016, playfield, body);
  std::vector<double> queued, bare;
  for (int i = 0; i < rounds + 10; ++i) {
    auto t0 = benchClock::now();
    for (int fd : r.serverFDs) {
      // Writes past the output queue, on the tcpConn's own descriptor. That cannot mix with queued
      // bytes, because the receive of the round before has already taken them all. A partial send
      // counts as a failure.
      if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) {
        throw std::runtime_error("bare send");
      }
    }
    // The clock stops after this read, so both variants carry the same cost of reading on the
    // client side.
    r.receive(packet.size());
    const double b = std::chrono::duration<double, std::micro>(benchClock::now() - t0).count();
    t0 = benchClock::now();
    broadcast(*r.zone, playfield, 0, packet);
    r.receive(packet.size());
    const double q = std::chrono::duration<double, std::micro>(benchClock::now() - t0).count();
    if (i >= 10) {  // warm-up rounds left out
      bare.push_back(b);
      queued.push_back(q);
    }
  }
  std::printf("broadcast of 64 bytes to %zu clients, %d rounds (time until the last client has it)\n",
              r.clientFDs.size(), rounds);
  std::printf("  queued broadcast: p50 %8.0f us  p99 %8.0f us\n", percentile(queued, 0.5), percentile(queued, 0.99));
  std::printf("  bare send loop:   p50 %8.0f us  p99 %8.0f us\n", percentile(bare, 0.5), percentile(bare, 0.99));
  std::printf("  ratio p50 %.2f  p99 %.2f\n", percentile(queued, 0.5) / percentile(bare, 0.5),
              percentile(queued, 0.99) / percentile(bare, 0.99));
}

// One tick of the load: the queued broadcast, or the bare loop of sends.
void sustained(rig& r, int rate, int seconds, bool bare) {
  std::vector<std::uint8_t> body(28, 0x5A);
  const auto packet = messagePacket(0x11223344, 40016, playfield, body);
  // At 60 a second for 10 seconds this is 600 ticks, and the reader waits for 600 packets on each
  // client.
  const std::size_t ticks = static_cast<std::size_t>(rate) * static_cast<std::size_t>(seconds);
  double readerCPU = 0;
  // Reading runs beside the sending so that the socket buffers do not fill up, and on a thread of
  // its own so that its CPU time can be taken out.
  std::thread reader([&] {
    r.receive(packet.size() * ticks);
    // This clock counts the calling thread, so it has to be read here, before the thread ends.
    readerCPU = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  });
  const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto start = benchClock::now();
  const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
  for (std::size_t t = 0; t < ticks; ++t) {
    // Deadlines count from the start and not from the last tick, so a late tick does not delay
    // those after it; a tick already overdue runs at once.
    std::this_thread::sleep_until(start + period * static_cast<std::int64_t>(t));
    if (!bare) {
      broadcast(*r.zone, playfield, 0, packet);
      continue;
    }
    for (int fd : r.serverFDs) {
      if (::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size())) {
        throw std::runtime_error("bare send");
      }
    }
  }
  // The join makes readerCPU ready to read and holds the end of the measurement until the last
  // client has its last byte.
  reader.join();
  // What remains is the sending thread plus the runtime's threads, so the share of one core
  // printed below can exceed 100%.
  const double cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - readerCPU;
  const double wall = std::chrono::duration<double>(benchClock::now() - start).count();
  const double messages = static_cast<double>(ticks * r.clientFDs.size());
  std::printf("%s, %zu clients x %d messages/s for %d s: %.0f messages in %.2f s\n",
              bare ? "bare send loop" : "queued broadcast", r.clientFDs.size(), rate, seconds, messages, wall);
  std::printf("  server-side CPU %.2f s (%.0f%% of one core), %.2f us per message\n", cpu, 100 * cpu / wall,
              cpu / messages * 1e6);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 300;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 60;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  // Each client takes two descriptors in this process, so 1000 clients need over 2000. The soft
  // limit is raised to the hard limit before the rig opens them.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  try {
    qv::rig r(clients);
    qv::latency(r, rounds);
    qv::sustained(r, rate, seconds, true);
    qv::sustained(r, rate, seconds, false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
