/*
 * Coroutine helpers that loop over a connection's reads, plus its shared error objects and address
 * text; holding a connection registers it first, then drains it until reading fails or ends.
 */
#include "net/conn.hpp"

#include "net/await.hpp"

#include <array>

namespace qv {

const error& endOfStream() {
  static const error e("EOF");
  return e;
}

const error& connectionReset() {
  static const error e("connection reset by peer");
  return e;
}

std::string netAddress::string() const {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

awaitable<error> readFull(netConn& conn, std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    auto n = co_await conn.read(buffer);
    if (!n) co_return n.error();
    // One read may return less than asked: 10 bytes into a 16-byte buffer leave the last 6 for the
    // next pass.
    buffer = buffer.subspan(*n);
  }
  co_return error{};
}

awaitable<error> drainConnection(netConn& conn) {
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto n = co_await conn.read(buf);
    if (!n) {
      // Only the peer's own end counts as success; a close from this side comes back as an error.
      if (n.error() == endOfStream()) co_return error{};
      co_return n.error();
    }
  }
}

awaitable<error> holdRegisteredConnection(std::shared_ptr<serviceTasks> tasks, std::shared_ptr<netConn> conn) {
  serviceEntry entry = co_await enterConnection(tasks, conn);
  if (!entry.accepted) co_return closedConnection();
  co_return co_await drainConnection(*conn);
}

awaitable<serviceEntry> enterConnection(const std::shared_ptr<serviceTasks>& tasks,
                                        const std::shared_ptr<netConn>& conn) {
  // Capturing the shared_ptr by value keeps the connection alive as long as any copy of this
  // function.
  const cancelFunc cancel = [conn] { conn->close(); };
  co_return co_await asyncEnter(tasks, cancel);
}

}  // namespace qv
