/*
 * Provides TCP client sockets that stay non-blocking underneath while their methods appear to
 * block. Each operation tries the system call first and, if it would block, polls until a deadline
 * on the steady clock, so changes to the wall clock do not matter. A client owns its descriptor,
 * with -1 for none, and hands it over when moved. Reads report the end of the stream as an empty
 * string, on which the longer reads rely. The remaining functions wait for listeners and look for
 * unused ports.
 */
#include "support/net_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qv::testing {

namespace {

using clk = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline passes.
error waitReady(int fd, short events, clk::time_point deadline) {
  // The time left is worked out again on each pass, so an interrupting signal does not extend the
  // wait. Less than a full millisecond rounds down to zero and counts as timed out. An error or
  // hang-up on the socket also counts as ready; the caller's next system call reports it.
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clk::now()).count();
    if (left <= 0) return error("timed out");
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return errorf("poll: {}", std::strerror(errno));
  }
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Binds to all addresses, so a port in use on a single local address also counts as taken. A
// failure to create the socket is reported as not free.
bool portFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

tcpClient::~tcpClient() { close(); }
// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
tcpClient::tcpClient(tcpClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
tcpClient& tcpClient::operator=(tcpClient&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before it is overwritten, or it would leak; the check above
    // keeps self-assignment from closing the socket it should keep.
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void tcpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close harmless: the system may already have given the same
  // number to another file.
  fd_ = -1;
}

result<tcpClient> tcpClient::connect(int port, milliseconds timeout) { return connectFrom("", port, timeout); }

result<tcpClient> tcpClient::connectFrom(const std::string& source, int port, milliseconds timeout) {
  const auto deadline = clk::now() + timeout;
  // An IPv6 source (one of a prefix routed to the loopback, not configured
  // address by address: hence the free bind) talks to ::1.
  sockaddr_in6 from6{};
  // Whether the source parses as IPv6 decides the address family, and with it the destination: ::1
  // or 127.0.0.1.
  const bool v6 = !source.empty() && ::inet_pton(AF_INET6, source.c_str(), &from6.sin6_addr) == 1;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errorf("socket: {}", std::strerror(errno)));
  // From here on the client owns the descriptor, so each early return below closes it.
  tcpClient c(fd);
  // A non-blocking connect, waited for until the deadline.
  const auto connectTo = [&](const sockaddr* to, socklen_t size) -> error {
    if (::connect(fd, to, size) == 0) return {};
    if (errno != EINPROGRESS) return errorf("connect {}: {}", port, std::strerror(errno));
    if (error e = waitReady(fd, POLLOUT, deadline)) return wrap(e, "connect");
    // Writable only means that the attempt is over. SO_ERROR tells whether it succeeded; a refused
    // connection shows up here.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return errorf("connect {}: {}", port, std::strerror(soErr));
    return {};
  };
  if (v6) {
    from6.sin6_family = AF_INET6;
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from6), sizeof from6) != 0)
      return fail(errorf("bind {}: {}", source, std::strerror(errno)));
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<std::uint16_t>(port));
    to.sin6_addr = in6addr_loopback;
    if (error e = connectTo(reinterpret_cast<const sockaddr*>(&to), sizeof to)) return fail(e);
    return c;
  }
  if (!source.empty()) {
    // The port stays zero, so the system picks the local port.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) return fail(errorf("bad source {}", source));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
      return fail(errorf("bind {}: {}", source, std::strerror(errno)));
  }
  const sockaddr_in a = loopback(port);
  if (error e = connectTo(reinterpret_cast<const sockaddr*>(&a), sizeof a)) return fail(e);
  return c;
}

error tcpClient::write(std::string_view data, milliseconds timeout) {
  const auto deadline = clk::now() + timeout;
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the test process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (error e = waitReady(fd_, POLLOUT, deadline)) return wrap(e, "write");
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return errorf("write: {}", std::strerror(errno));
  }
  return {};
}

// Receives before it waits, so data that has already arrived is returned even when no time is
// left.
result<std::string> tcpClient::readSome(milliseconds timeout) {
  const auto deadline = clk::now() + timeout;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    if (n == 0) return std::string();
    if (errno == ECONNRESET) return std::string();  // the peer closed with unread data
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (error e = waitReady(fd_, POLLIN, deadline)) return fail(wrap(e, "read"));
      continue;
    }
    if (errno == EINTR) continue;
    return fail(errorf("read: {}", std::strerror(errno)));
  }
}

result<std::string> tcpClient::readExactly(std::size_t n, milliseconds timeout) {
  const auto deadline = clk::now() + timeout;
  std::string out;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clk::now());
    auto r = readSome(left);
    if (!r) return r;
    if (r->empty()) return fail(errorf("stream ended after {} of {} bytes", out.size(), n));
    out += *r;
  }
  return out;
}

// The deadline is fixed once and each read gets only what remains, so a server that trickles data
// does not restart the clock. A reset connection counts as the end too, as readSome reports it as
// empty.
result<std::string> tcpClient::readToEnd(milliseconds timeout) {
  const auto deadline = clk::now() + timeout;
  std::string out;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clk::now());
    auto r = readSome(left);
    if (!r) return r;
    if (r->empty()) return out;
    out += *r;
  }
}

// Tries at least once, even with a time-out of zero, and answers the last error when time is up. A
// refused attempt fails at once, and the pause of 10 ms keeps the loop from spinning. An attempt
// may take up to a second, so the call can overrun its time-out by about that much.
result<tcpClient> connectWhenListening(int port, milliseconds timeout) {
  const auto deadline = clk::now() + timeout;
  for (;;) {
    auto c = tcpClient::connect(port, milliseconds(1000));
    if (c || clk::now() >= deadline) return c;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

bool waitAccepting(int port, milliseconds timeout) { return connectWhenListening(port, timeout).has_value(); }

// Binding to port 0 makes the system choose an unused port, and getsockname reads back which one.
// The socket is closed before returning so that the caller can bind the port itself.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int freePortPair() {
  for (int tries = 0; tries < 100; ++tries) {
    const int p = freePort();
    // The bound keeps p + 1 a valid port number, at most 65535. Leaving out 8442 and 8443 means
    // that neither port of the pair is ever 8443.
    if (p < 65535 && p != 8442 && p != 8443 && portFree(p + 1)) return p;
  }
  // Zero tells the caller that 100 tries found no pair.
  return 0;
}

}  // namespace qv::testing
