// One Global chat line fanned out to N logged-in chat clients on real
// loopback sockets, beside bare socket writes of the same bytes to the same
// sockets, alternating in one run.
//
// 1. The chat path: the sender's packet 65 handed to the chat task as a
//    request; the task checks it, records it in the history (one write of N
//    rows through the database writer, waited for) and queues the name packet
//    and the line on every client's output queue; the clients' writers send
//    them. Timed from the hand-over until the last client has read both.
// 2. The history write alone: the same line's rows (one transaction of N
//    inserts) committed through the same writer, so its share can be told apart.
// 3. Bare: one send of the same bytes (name packet and line) per socket,
//    straight from this thread, timed until the last client has read them.
// CPU: process CPU time over the rounds less this (reading) thread's, for the
// chat path; this thread's own CPU for the bare loop (it sends and reads).
//
// Usage: bench_chat_fanout [rounds=100] [N...]   (default N: 100 1000 5000)
#include "bench_world.hpp"
#include "chat/chat_history.hpp"
#include "chat/chat_state.hpp"
#include "net/client_writer.hpp"
#include "net/io_runtime.hpp"
#include "net/tcp.hpp"

#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace qv {
namespace {

namespace asio = boost::asio;
using fanoutClock = std::chrono::steady_clock;

double fanoutCPU(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double fanoutPercentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Registers the rig's clients as logged in, as the login would.
class fanoutRegister final : public chatCommand {
 public:
  explicit fanoutRegister(std::vector<std::shared_ptr<chatClient>> c) : clients(std::move(c)) {}
  error execute(chatState& state) override {
    for (const auto& c : clients) state.clients[c->id] = c;
    return {};
  }
  std::vector<std::shared_ptr<chatClient>> clients;
};

struct fanoutRig {
  benchWorld world;
  netRuntime net;
  std::shared_ptr<chatRuntime> chat;
  std::vector<std::shared_ptr<chatClient>> clients;
  std::vector<int> clientFDs;  // the chat clients' ends
  std::vector<int> serverFDs;  // the server's ends (inside the connections)
  int epoll = -1;

  explicit fanoutRig(int n) {
    std::map<std::uint32_t, chatPerson> people;
    for (int i = 0; i < n; ++i) {
      const auto id = static_cast<std::uint32_t>(i + 1);
      people[id] = chatPerson{id, fmt::format("Chatter {}", id), "", true, 0, 0, {}, {}};
    }
    auto rt = newChatRuntime(world.world.db, world.writer, std::move(people));
    if (!rt) throw std::runtime_error(rt.error().message());
    chat = *rt;
    auto acc = listenTCP(net.context().get_executor(), 0);
    if (!acc) throw std::runtime_error(acc.error().message());
    const auto port = (*acc)->local_endpoint().port();
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
      clientFDs.push_back(fd);
      asio::ip::tcp::socket s = (*acc)->accept(asio::make_strand(net.context()));
      s.set_option(asio::ip::tcp::no_delay(true));
      serverFDs.push_back(s.native_handle());
      auto conn = std::make_shared<tcpConn>(std::move(s));
      auto c = std::make_shared<chatClient>();
      c->conn = conn;
      c->id = static_cast<std::uint32_t>(i + 1);
      startWriter(c->output, conn, conn->executor());
      clients.push_back(c);
    }
    if (error err = chat->call(std::make_shared<fanoutRegister>(clients))) throw std::runtime_error(err.message());
    epoll = ::epoll_create1(0);
    for (std::size_t i = 0; i < clientFDs.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = i;
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, clientFDs[i], &ev);
    }
  }
  ~fanoutRig() {
    chat->stop();
    for (auto& c : clients) disconnect(*c);
    for (auto& c : clients) c->output->writeDone().wait();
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
      const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10'000);
      if (n <= 0) throw std::runtime_error("clients starved");
      for (int k = 0; k < n; ++k) {
        const auto i = events[static_cast<std::size_t>(k)].data.u64;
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

void fanout(int n, int rounds) {
  fanoutRig r(n);
  const std::string text = "Anyone up for the ruins tonight?";
  const chatBytes packet = chatWriter().channel(globalChatChannel).text(text).text(std::string_view()).frame(0);
  const std::vector<std::uint8_t> body(packet.begin() + chatFrameHeader, packet.end());
  // What each client receives: the sender's name, then the line.
  chatBytes delivered = chatCharacterNamePacket(1, "Chatter 1");
  const chatBytes line = chatWriter()
                             .channel(globalChatChannel)
                             .u32(1)
                             .text(text)
                             .text(std::string_view())
                             .frame(chatPacket::channelMessage);
  delivered.insert(delivered.end(), line.begin(), line.end());

  std::vector<double> path, history, bare;
  double pathCPU = 0, bareCPU = 0;
  for (int i = 0; i < rounds + 5; ++i) {
    const bool counted = i >= 5;  // warm-up rounds left out
    // Bare: the same bytes, one send per socket.
    double cpu0 = fanoutCPU(CLOCK_THREAD_CPUTIME_ID);
    auto t0 = fanoutClock::now();
    for (int fd : r.serverFDs) {
      if (::send(fd, delivered.data(), delivered.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(delivered.size())) {
        throw std::runtime_error("bare send");
      }
    }
    r.receive(delivered.size());
    if (counted) {
      bare.push_back(std::chrono::duration<double, std::micro>(fanoutClock::now() - t0).count());
      bareCPU += fanoutCPU(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    }
    // The chat path.
    const double process0 = fanoutCPU(CLOCK_PROCESS_CPUTIME_ID);
    cpu0 = fanoutCPU(CLOCK_THREAD_CPUTIME_ID);
    t0 = fanoutClock::now();
    if (error err = r.chat->call(std::make_shared<chatInput>(r.clients[0], chatPacket::channelMessage, body))) {
      throw std::runtime_error(err.message());
    }
    r.receive(delivered.size());
    if (counted) {
      path.push_back(std::chrono::duration<double, std::micro>(fanoutClock::now() - t0).count());
      pathCPU += (fanoutCPU(CLOCK_PROCESS_CPUTIME_ID) - process0) - (fanoutCPU(CLOCK_THREAD_CPUTIME_ID) - cpu0);
    }
    // The history rows alone.
    chatHistoryEntry entry;
    entry.Time = systemClock().wallNow();
    entry.Channel = "Global";
    entry.SenderID = 1;
    entry.Sender = "Chatter 1";
    entry.Message = text;
    std::vector<std::uint32_t> owners;
    for (const auto& c : r.clients) owners.push_back(c->id);
    t0 = fanoutClock::now();
    if (error err = r.world.writer.commit(std::make_shared<chatHistoryWrite>(std::move(owners), std::move(entry)))) {
      throw std::runtime_error(err.message());
    }
    if (counted) history.push_back(std::chrono::duration<double, std::micro>(fanoutClock::now() - t0).count());
  }
  const double c = static_cast<double>(rounds);
  std::printf("one Global line (%zu bytes per client) to %d chat clients, %d rounds\n", delivered.size(), n, rounds);
  std::printf("  chat path:        p50 %9.0f us  p99 %9.0f us  CPU %8.0f us per line\n", fanoutPercentile(path, 0.5),
              fanoutPercentile(path, 0.99), pathCPU / c * 1e6);
  std::printf("  of it, history:   p50 %9.0f us  p99 %9.0f us  (one transaction of %d inserts)\n",
              fanoutPercentile(history, 0.5), fanoutPercentile(history, 0.99), n);
  std::printf("  bare send loop:   p50 %9.0f us  p99 %9.0f us  CPU %8.0f us per line\n", fanoutPercentile(bare, 0.5),
              fanoutPercentile(bare, 0.99), bareCPU / c * 1e6);
  std::printf("  ratio chat/bare p50 %.2f; without the history p50 %.2f\n",
              fanoutPercentile(path, 0.5) / fanoutPercentile(bare, 0.5),
              (fanoutPercentile(path, 0.5) - fanoutPercentile(history, 0.5)) / fanoutPercentile(bare, 0.5));
  std::fflush(stdout);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000, 5000};
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  try {
    for (const int n : sizes) qv::fanout(n, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
