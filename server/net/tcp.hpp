#pragma once
// TCP listeners and connections on the network io_context. Network layer only.
#include "net/conn.hpp"
#include "net/descriptor_budget.hpp"
#include "task/service_tasks.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <memory>

namespace qv {

// A TCP connection as a netConn. The socket lives on a strand; close() hands
// the closing to that strand, so it is safe from any thread.
class tcpConn final : public netConn, public std::enable_shared_from_this<tcpConn> {
 public:
  explicit tcpConn(boost::asio::ip::tcp::socket socket);
  awaitable<result<std::size_t>> read(std::span<std::uint8_t> buffer) override;
  awaitable<error> write(std::span<const std::uint8_t> data) override;
  void close() override;
  netAddress remoteAddress() const override { return remote_; }
  netAddress localAddress() const override { return local_; }
  void watchPeerGone(std::function<void()> gone) override;
  bool peerClosed() const override;
  void markProven() override;
  // The connection's place in the descriptor budget, given back once its
  // socket is closed. Set before the connection is served.
  void setPlace(std::shared_ptr<connectionPlace> place) { place_ = std::move(place); }
  // Whether small writes go out at once (set on every connection).
  bool noDelay();
  // The strand the socket lives on; its coroutines run there.
  boost::asio::any_io_executor executor() { return socket_.get_executor(); }

 private:
  error failure(const char* op, const boost::system::error_code& ec) const;
  // Writes what the socket takes without waiting, when called on its strand;
  // answers how much (0 elsewhere). A failure other than a full buffer is set in `ec`.
  std::size_t writeNow(std::span<const std::uint8_t> data, boost::system::error_code& ec);
  boost::asio::ip::tcp::socket socket_;
  const int descriptor_;  // the socket's, kept for peerClosed off the strand
  std::atomic<bool> closed_{false};
  netAddress remote_, local_;
  std::shared_ptr<connectionPlace> place_;
};

// The io_context behind an executor (a strand of it included), for making new
// strands beside the caller's rather than inside it.
boost::asio::io_context& ioContextOf(const boost::asio::any_io_executor& ex);

netAddress toNetAddress(const boost::asio::ip::tcp::endpoint& ep);

// Whether the peer of an accepted socket can be named; when not (it reset
// before the accept completed), the socket is closed and must not be served.
bool peerKnown(boost::asio::ip::tcp::socket& sock);

// Opens a listener on all interfaces (IPv6 with IPv4 beside it where the
// system has IPv6, IPv4 alone otherwise). Errors read "listen tcp :PORT: ...".
result<std::shared_ptr<boost::asio::ip::tcp::acceptor>> listenTCP(const boost::asio::any_io_executor& ex, int port);

// Whether an accept error is one that passes (descriptors or memory short for
// a moment, a connection aborted before it was taken): such an error pauses
// that listener alone for a moment, and is logged at most once a minute.
bool transientAcceptError(const boost::system::error_code& ec);

// How long a listener waits after an accept error that passes.
inline constexpr std::chrono::milliseconds acceptErrorPause{100};

// The accept errors of one listener, logged at most once a minute with the
// number passed over since (the errors of a descriptor shortage come as fast
// as the listener retries).
class acceptErrorLog {
 public:
  // The line to log for this error now, or nullopt when it is only counted.
  std::optional<std::string> note(std::string_view what, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::chrono::steady_clock::time_point> logged_;
  std::size_t passed_ = 0;
};

// Takes a place in `budget` for a connection just accepted on `port`: false,
// with the refusal logged (a line a minute per address), when there is none.
// `displace` closes the connection should a quieter address need its place.
bool admitConnection(descriptorBudget& budget, int port, const netAddress& remote, std::function<void()> displace,
                     std::shared_ptr<connectionPlace>& place);

// Serves `port`: listens, registers the listener with `tasks` (a stop closes
// it), and runs `handler` on each accepted connection in a coroutine of its
// own, logging "Connection on port %d: %v" for its errors other than the
// closed-connection error. Ends with no error when the listener was closed,
// with the listening or accepting error otherwise. `listening`, when given, is
// called once the listener takes connections (so a caller can say so only
// then). With a `budget`, each connection takes a place in it at its accept
// (or is closed at once) and keeps it until it is closed. Run it on a strand.
awaitable<error> serveTCP(std::shared_ptr<serviceTasks> tasks, int port, connHandler handler,
                          std::function<void()> listening = {}, std::shared_ptr<descriptorBudget> budget = nullptr);

}  // namespace qv
