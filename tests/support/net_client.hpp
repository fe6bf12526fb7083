#pragma once
// Blocking client sockets for tests, every wait bounded by a time-out so that
// a broken server fails a test instead of hanging it.
#include "task/error.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::testing {

using std::chrono::milliseconds;
inline constexpr milliseconds defaultTimeout{10000};

class tcpClient {
 public:
  tcpClient() = default;
  ~tcpClient();
  tcpClient(tcpClient&& o) noexcept;
  tcpClient& operator=(tcpClient&& o) noexcept;
  tcpClient(const tcpClient&) = delete;
  tcpClient& operator=(const tcpClient&) = delete;

  // Connects to 127.0.0.1:port.
  static result<tcpClient> connect(int port, milliseconds timeout = defaultTimeout);
  // Connects to 127.0.0.1:port from the local IPv4 address `source`
  // (any of 127.0.0.0/8 on Linux).
  static result<tcpClient> connectFrom(const std::string& source, int port, milliseconds timeout = defaultTimeout);

  error write(std::string_view data, milliseconds timeout = defaultTimeout);
  // Reads whatever arrives next (at least one byte); "" at the end of the
  // stream; an error on time-out.
  result<std::string> readSome(milliseconds timeout = defaultTimeout);
  // Reads exactly n bytes.
  result<std::string> readExactly(std::size_t n, milliseconds timeout = defaultTimeout);
  // Reads until the peer ends the stream; answers everything read.
  result<std::string> readToEnd(milliseconds timeout = defaultTimeout);
  void close();
  int fd() const { return fd_; }

 private:
  explicit tcpClient(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Connects to 127.0.0.1:port, trying again until something accepts there or
// the time is up (for a listener that is still starting).
result<tcpClient> connectWhenListening(int port, milliseconds timeout = defaultTimeout);
// Waits until something accepts connections on 127.0.0.1:port (the probe
// connection is closed at once).
bool waitAccepting(int port, milliseconds timeout = defaultTimeout);

// A port that nothing listens on right now (best effort: another process may
// take it before the caller does).
int freePort();
// A port p such that p and p + 1 are both free (the world and chat ports).
int freePortPair();

}  // namespace qv::testing
