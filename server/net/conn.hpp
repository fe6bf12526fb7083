#pragma once
// The connection abstraction shared by every connection handler (login,
// world, chat) and the browser gateway's streams. A network-layer header: it
// names Asio's awaitable and is included only by connection-handling code,
// never by game state.
#include "net/socket_handles.hpp"
#include "task/service_tasks.hpp"
#include "task/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

// Asio's coroutine type, declared only: a unit that merely holds or passes a
// connection (game state, fixtures, most tests) then never parses Asio
// (about 50,000 lines a unit); one that runs or defines a coroutine includes
// Asio itself (net/await.hpp, or the precompiled header of Asio sources).
namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace qv {

template <typename T>
using awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

// The error a read reports when the peer ended the stream. Compared by identity.
const error& endOfStream();
// Wrapped by the error of a read or write the peer cut off with a reset
// (find it with `is`): a peer that leaves without reading what it was sent.
const error& connectionReset();

// An IP address and port; IPv4 addresses that came through an IPv6 socket are
// shown in their IPv4 form.
struct netAddress {
  std::string ip;
  std::uint16_t port = 0;
  // "1.2.3.4:5" or "[::1]:5".
  std::string string() const;
};

class netConn : public closableConn {
 public:
  ~netConn() override = default;
  // Reads at least one byte; endOfStream() at the end of the stream,
  // closedConnection() once the connection was closed.
  virtual awaitable<result<std::size_t>> read(std::span<std::uint8_t> buffer) = 0;
  // Writes all of `data`; closedConnection() once the connection was closed.
  virtual awaitable<error> write(std::span<const std::uint8_t> data) = 0;
  // Closes the connection: safe from any thread and more than once; pending
  // and later reads and writes fail with closedConnection().
  void close() override = 0;
  virtual netAddress remoteAddress() const = 0;
  virtual netAddress localAddress() const = 0;
  // Calls `gone` (on the connection's own thread) once the peer has ended or
  // reset the connection, as seen while no read is under way: for work a
  // peer waits for that is not worth doing once it left. Stops watching when
  // the peer sends anything. Connections that cannot tell never call it.
  virtual void watchPeerGone(std::function<void()> gone) { (void)gone; }
  // Whether the peer has ended its side of the connection (or it was
  // closed), even with bytes of its still unread; safe from any thread.
  // Connections that cannot tell answer false.
  virtual bool peerClosed() const { return false; }
  // The peer has proven something (a login's first packet, a chat login, a
  // world admission): the connection leaves the bounds on connections that
  // have not, and keeps its place. Connections outside the budget ignore it.
  virtual void markProven() {}
};

// Fills `buffer` completely (endOfStream() when the stream ends first).
awaitable<error> readFull(netConn& conn, std::span<std::uint8_t> buffer);

// Reads and drops everything until the stream ends: no error at its end, the
// read's error otherwise.
awaitable<error> drainConnection(netConn& conn);

// Registers with `tasks` (the cancel operation closes the connection) without
// blocking the calling coroutine. On refusal the connection is already closed.
awaitable<serviceEntry> enterConnection(const std::shared_ptr<serviceTasks>& tasks,
                                        const std::shared_ptr<netConn>& conn);

// A connection handler: runs on the connection and returns how it ended.
using connHandler = std::function<awaitable<error>(std::shared_ptr<netConn>)>;

// Registers `conn`, reads until it ends and leaves; the closed-connection
// error when the registry refused it or a stop closed it.
awaitable<error> holdRegisteredConnection(std::shared_ptr<serviceTasks> tasks, std::shared_ptr<netConn> conn);

}  // namespace qv
