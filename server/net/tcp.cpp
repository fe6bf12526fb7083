/*
 * Accepts TCP connections on a port and runs a handler on each, over sockets that are read,
 * written and closed on a strand of their own. serveTCP opens the listener, registers it so a stop
 * can close it, then loops: accept, check that the peer has an address, take a place in the budget
 * if there is one, spawn the handler. Other threads reach a connection through its atomic closed
 * flag and work posted to its strand. The flag is set before the descriptor is closed, and both
 * error reporting and peerClosed depend on that order.
 */
#include "net/tcp.hpp"

#include "net/await.hpp"
#include "task/log.hpp"
#include "task/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace qv {

namespace asio = boost::asio;
using asio::ip::tcp;

// The cast is unchecked: the executor must belong to an io_context, directly or through a strand.
// One from another kind of context would be undefined behaviour.
asio::io_context& ioContextOf(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

netAddress toNetAddress(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return netAddress{a.to_string(), ep.port()};
}

tcpConn::tcpConn(tcp::socket socket) : socket_(std::move(socket)), descriptor_(socket_.native_handle()) {
  boost::system::error_code ec;
  // The output queue already gathers what is due into one write; Nagle's
  // algorithm would only hold a small reply (a ping's answer) until the peer
  // acknowledges the previous write, up to its delayed-acknowledgement time.
  socket_.set_option(tcp::no_delay(true), ec);
  // Both names are stored now because a closed socket can no longer give them, while failure()
  // still needs them for its messages. A lookup that fails leaves the name empty.
  if (auto ep = socket_.remote_endpoint(ec); !ec) remote_ = toNetAddress(ep);
  if (auto ep = socket_.local_endpoint(ec); !ec) local_ = toNetAddress(ep);
}

error tcpConn::failure(const char* op, const boost::system::error_code& ec) const {
  // Checked first, so whatever error our own close provokes in a pending operation reads as
  // closedConnection(), which runConnection does not log.
  if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return closedConnection();
  if (ec == asio::error::eof) return endOfStream();
  if (ec == asio::error::connection_reset) {
    return wrapf(connectionReset(), "{} tcp {}->{}: {}", op, local_.string(), remote_.string(), ec.message());
  }
  return errorf("{} tcp {}->{}: {}", op, local_.string(), remote_.string(), ec.message());
}

awaitable<result<std::size_t>> tcpConn::read(std::span<std::uint8_t> buffer) {
  if (closed_) co_return fail(closedConnection());
  boost::system::error_code ec;
  const std::size_t n = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                         asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(failure("read", ec));
  co_return n;
}

// Sends until the data is gone or the socket buffer is full. With 10,000 bytes and room for 6,000
// it returns 6,000 and leaves `ec` clear; write() then awaits the other 4,000.
std::size_t tcpConn::writeNow(std::span<const std::uint8_t> data, boost::system::error_code& ec) {
  // Only on the socket's strand, where nothing closes the descriptor meanwhile.
  const auto* strand = socket_.get_executor().target<asio::strand<asio::io_context::executor_type>>();
  if (!strand || !strand->running_in_this_thread()) return 0;
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_DONTWAIT keeps a full buffer from blocking the network thread, and MSG_NOSIGNAL turns a
    // write to a closed peer into EPIPE instead of a SIGPIPE that would end the process.
    const ssize_t n =
        ::send(socket_.native_handle(), data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      // A return of 0 does not set errno, so a stale value is not used and EPIPE stands in.
      ec = boost::system::error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
      break;
    }
  }
  return done;
}

// One write at a time per connection: the asynchronous part may take several sends, and a second
// write begun between them would mix its bytes in. `data` must stay valid until this completes.
awaitable<error> tcpConn::write(std::span<const std::uint8_t> data) {
  if (closed_) co_return closedConnection();
  boost::system::error_code ec;
  // What the socket takes at once is written here: an asynchronous write that
  // completes at once still sends its completion through the scheduler's
  // queue, behind every other connection's, once per chunk.
  const std::size_t now = writeNow(data, ec);
  if (ec) co_return failure("write", ec);
  data = data.subspan(now);
  if (data.empty()) co_return error{};
  co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failure("write", ec);
  co_return error{};
}

bool tcpConn::noDelay() {
  tcp::no_delay option;
  boost::system::error_code ec;
  socket_.get_option(option, ec);
  return !ec && option.value();
}

// The exchange lets one caller alone post the closing, so repeated closes cost nothing and the
// place is released once. The captured `self` keeps the connection alive until the strand has run
// it.
void tcpConn::close() {
  if (closed_.exchange(true)) return;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    boost::system::error_code ec;
    self->socket_.shutdown(tcp::socket::shutdown_both, ec);
    self->socket_.close(ec);
    // The descriptor is free again.
    if (self->place_) self->place_->release();
  });
}

void tcpConn::markProven() {
  if (place_) place_->prove();
}

// Watches once: the first readiness ends the watch, whether or not `gone` is called. The callback
// runs on the strand, and the pending wait holds the connection alive until then.
void tcpConn::watchPeerGone(std::function<void()> gone) {
  if (closed_.load()) return;
  asio::post(socket_.get_executor(), [self = shared_from_this(), gone = std::move(gone)]() mutable {
    self->socket_.async_wait(
        tcp::socket::wait_read, [self, gone = std::move(gone)](const boost::system::error_code& ec) {
          if (ec) return;  // closed here: whoever closed it ends the work
          // Readable: either bytes (the peer is there) or its end.
          char byte;
          // MSG_PEEK leaves the byte for the next read(). A result of 0 is the peer's orderly end;
          // errors that only mean "nothing yet" do not count as gone.
          const ssize_t n = ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) gone();
        });
  });
}

bool tcpConn::peerClosed() const {
  if (closed_.load()) return true;
  // POLLRDHUP reports the peer's end even while unread bytes are queued, which a peek would not
  // show. The zero timeout in the poll below keeps this from waiting.
  pollfd p{descriptor_, POLLRDHUP, 0};
  const bool hungUp = ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  // Read again after the poll: while the flag stayed false the descriptor was
  // not closed (the flag is set first), so the poll looked at this socket.
  return closed_.load() || hungUp;
}

result<std::shared_ptr<tcp::acceptor>> listenTCP(const asio::any_io_executor& ex, int port) {
  auto acc = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  // Captures `ec` by reference, so it must be called before another step overwrites the error it
  // is to report.
  const auto fault = [&](const char* step) { return errorf("listen tcp :{}: {}: {}", port, step, ec.message()); };
  tcp::endpoint ep(tcp::v6(), static_cast<unsigned short>(port));
  acc->open(tcp::v6(), ec);
  if (!ec) {
    acc->set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) {
    // No IPv6 on this system: IPv4 alone.
    ec.clear();
    // The acceptor may be open here, when only the v6_only option failed, and opening an open one
    // is an error.
    acc->close(ec);
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acc->open(tcp::v4(), ec);
    if (ec) return fail(fault("socket"));
  }
  // Must precede the bind: it lets a restarted server take the port while old connections still
  // linger in TIME_WAIT.
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) return fail(fault("bind"));
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fault("listen"));
  return acc;
}

bool transientAcceptError(const boost::system::error_code& ec) {
  // Asio's own categories number their errors independently, so an equal value there would not
  // mean the same errno.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ECONNABORTED:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// With an error every 100 ms, the one at 0 s is logged, the 599 up to 59.9 s are counted, and the
// one at 60 s is logged with "(599 more ...)". There is no lock; each accept loop keeps its own
// log.
std::optional<std::string> acceptErrorLog::note(std::string_view what, std::chrono::steady_clock::time_point now) {
  if (logged_ && now - *logged_ < std::chrono::minutes(1)) {
    ++passed_;
    return std::nullopt;
  }
  std::string line(what);
  if (passed_ > 0) line += fmt::format(" ({} more since the last such line)", passed_);
  logged_ = now;
  passed_ = 0;
  return line;
}

// `place` is assigned only on success; after a refusal it is untouched and the caller has to close
// the connection.
bool admitConnection(descriptorBudget& budget, int port, const netAddress& remote, std::function<void()> displace,
                     std::shared_ptr<connectionPlace>& place) {
  auto admitted = budget.admit(port, remote.ip, std::move(displace));
  if (admitted.place) {
    place = std::move(admitted.place);
    return true;
  }
  const std::string line = fmt::format("Connection on port {}: {}", port, admitted.refusal);
  if (auto logged = budget.refusals().note(remote.ip, line)) logLine(*logged);
  return false;
}

bool peerKnown(tcp::socket& sock) {
  boost::system::error_code ec;
  (void)sock.remote_endpoint(ec);
  if (!ec) return true;
  sock.close(ec);
  return false;
}

namespace {

awaitable<void> runConnection(int port, std::shared_ptr<tcpConn> conn, connHandler handler) {
  error err;
  try {
    err = co_await handler(conn);
  } catch (const std::exception& e) {
    // Turned into an error so that the close below still runs; leaving the coroutine, the
    // exception would be dropped unlogged by the detached spawn.
    err = errorf("connection handler failed: {}", e.what());
  }
  if (err && !is(err, closedConnection())) logf("Connection on port {}: {}", port, err);
  conn->close();
}

}  // namespace

awaitable<error> serveTCP(std::shared_ptr<serviceTasks> tasks, int port, connHandler handler,
                          std::function<void()> listening, std::shared_ptr<descriptorBudget> budget) {
  const auto ex = co_await asio::this_coro::executor;
  auto listened = listenTCP(ex, port);
  if (!listened) co_return listened.error();
  std::shared_ptr<tcp::acceptor> acc = *listened;
  // Shared, since the stop callback may run on another thread. It is set before the close is
  // posted, so the loop recognises a stop whatever error the accept then gives.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  const cancelFunc closeListener = [acc, closed] {
    closed->store(true);
    asio::post(acc->get_executor(), [acc] {
      boost::system::error_code ec;
      acc->close(ec);
    });
  };
  // Registered before `listening` is called, so a stop can already reach the listener by then.
  // When the tasks no longer accept entries, this ends without an error.
  serviceEntry entry = co_await asyncEnter(tasks, closeListener);
  if (!entry.accepted) co_return error{};
  if (listening) listening();

  error result;
  asio::io_context& ioc = ioContextOf(ex);
  asio::steady_timer pause(ex);
  acceptErrorLog acceptErrors;
  for (;;) {
    boost::system::error_code ec;
    // Each connection gets a strand of its own, beside the listener's.
    tcp::socket sock =
        co_await acc->async_accept(asio::make_strand(ioc), asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // A peer that is gone before it could be named (reset right after the
      // accept) is not served: every handler checks bans by that address.
      if (!peerKnown(sock)) continue;
      auto conn = std::make_shared<tcpConn>(std::move(sock));
      if (budget) {
        std::shared_ptr<connectionPlace> place;
        // Weak, so the callback given to the budget does not keep a finished connection alive;
        // once it is gone, displacing it does nothing.
        const std::weak_ptr<tcpConn> weak = conn;
        const auto displace = [weak] {
          if (auto c = weak.lock()) c->close();
        };
        if (!admitConnection(*budget, port, conn->remoteAddress(), displace, place)) {
          conn->close();
          continue;
        }
        // Set before the spawn, because the handler runs on another strand, possibly on another
        // thread, and place_ has no lock.
        conn->setPlace(std::move(place));
      }
      asio::co_spawn(conn->executor(), runConnection(port, conn, handler), asio::detached);
      continue;
    }
    if (closed->load() || ec == asio::error::operation_aborted || !acc->is_open()) break;
    if (transientAcceptError(ec)) {
      // A flood of connections or a short descriptor shortage must not end
      // the server: this listener waits a moment and takes the next one.
      if (auto line = acceptErrors.note(fmt::format("Accept error on port {}: {}; retrying in {}", port, ec.message(),
                                                    formatDuration(acceptErrorPause)),
                                        std::chrono::steady_clock::now())) {
        logLine(*line);
      }
      // Only this accept loop waits. If a stop closes the acceptor meanwhile, the next accept
      // fails and the check above ends the loop.
      pause.expires_after(acceptErrorPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    result = errorf("accept tcp :{}: {}", port, ec.message());
    break;
  }
  entry.leave();
  boost::system::error_code ignored;
  // After an accept error the acceptor is still open, and closeListener holds it too, so the port
  // is freed here rather than with the last reference.
  acc->close(ignored);
  co_return result;
}

}  // namespace qv
