#pragma once
// The WebSocket connection over either stream of the HTTP/1.1 server (plain
// TCP or TLS), a template compiled once per stream (websocket_plain.cpp,
// websocket_tls.cpp). Every operation on the Beast stream runs on the
// connection's strand: the handler's coroutine and whatever it spawns there;
// the closes are posted to it. Network layer only.
#include "net/await.hpp"
#include "net/http_parser.hpp"
#include "net/websocket.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace qv::websocketImpl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using asio::ip::tcp;
using tlsStream = asio::ssl::stream<tcp::socket>;

// How long a close handshake waits for the peer's answer before the
// connection is dropped.
inline constexpr std::chrono::seconds closeAnswerWait{5};

// Whether a peer may send the close code: those defined for endpoints
// (1000-1003, 1007-1013) and those of applications (3000-4999).
bool closeCodeAllowed(std::uint16_t code);

template <typename Stream>
tcp::socket& lowestLayer(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return s;
  } else {
    return s.next_layer();
  }
}

template <typename Stream>
class connection;

// The byte-stream view of a connection's binary messages.
template <typename Stream>
class byteView final : public netConn {
 public:
  explicit byteView(std::shared_ptr<connection<Stream>> c) : c_(std::move(c)) {}
  awaitable<result<std::size_t>> read(std::span<std::uint8_t> buffer) override { return c_->readSome(buffer); }
  awaitable<error> write(std::span<const std::uint8_t> data) override { return c_->writeMessage(true, data); }
  void close() override { c_->closeWith(closeNormal, ""); }
  netAddress remoteAddress() const override { return c_->remoteAddress(); }
  netAddress localAddress() const override { return {}; }

 private:
  std::shared_ptr<connection<Stream>> c_;
};

template <typename Stream>
class connection final : public webSocket, public std::enable_shared_from_this<connection<Stream>> {
 public:
  connection(std::shared_ptr<Stream> stream, netAddress remote, std::string subprotocol)
      : stream_(std::move(stream)), ws_(*stream_), remote_(std::move(remote)), subprotocol_(std::move(subprotocol)) {
    // Called inside the read that took the peer's close frame, before the
    // read answers it.
    ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind == ws::frame_type::close) refuseCloseCode(ws_.reason().code);
    });
  }

  ws::stream<Stream&>& beastStream() { return ws_; }

  const std::string& subprotocol() const override { return subprotocol_; }
  netAddress remoteAddress() const override { return remote_; }
  void setReadLimit(std::uint64_t bytes) override { ws_.read_message_max(bytes); }
  std::uint16_t closeCode() const override { return peerCode_.load(); }

  awaitable<result<webSocketMessage>> readMessage(std::optional<std::chrono::milliseconds> deadline) override {
    if (dropped_.load()) co_return fail(closedConnection());
    beast::flat_buffer buffer;
    std::optional<asio::steady_timer> timer;
    if (deadline) {
      timer.emplace(ws_.get_executor(), *deadline);
      timer->async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) self->closeNow();
      });
    }
    boost::system::error_code ec;
    ++pending_;
    co_await ws_.async_read(
        buffer, asio::bind_cancellation_slot(readCancel_.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    --pending_;
    if (timer) timer->cancel();
    if (ec) co_return fail(failure("read", ec));
    webSocketMessage m;
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(buffer.data());
    co_return m;
  }

  awaitable<error> writeMessage(bool binary, std::span<const std::uint8_t> data) override {
    if (dropped_.load()) co_return closedConnection();
    asio::steady_timer timer(ws_.get_executor(), webSocketWriteLimit);
    timer.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->closeNow();
    });
    ws_.binary(binary);
    boost::system::error_code ec;
    ++pending_;
    co_await ws_.async_write(
        asio::buffer(data.data(), data.size()),
        asio::bind_cancellation_slot(writeCancel_.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    --pending_;
    timer.cancel();
    if (ec) co_return failure("write", ec);
    co_return error{};
  }

  // One read of the byte-stream view: at least one byte of binary payload.
  awaitable<result<std::size_t>> readSome(std::span<std::uint8_t> buffer) {
    if (buffer.empty()) co_return std::size_t{0};
    for (;;) {
      if (dropped_.load()) co_return fail(closedConnection());
      boost::system::error_code ec;
      ++pending_;
      const std::size_t n = co_await ws_.async_read_some(
          asio::buffer(buffer.data(), buffer.size()),
          asio::bind_cancellation_slot(readCancel_.slot(), asio::redirect_error(asio::use_awaitable, ec)));
      --pending_;
      if (ec) {
        error err = failure("read", ec);
        if (is(err, webSocketClosedByPeer())) {
          const std::uint16_t code = peerCode_.load();
          if (code == 1000 || code == 1001) co_return fail(endOfStream());
          co_return fail(errorf("websocket closed with status {}", code));
        }
        co_return fail(std::move(err));
      }
      if (ws_.got_text()) {
        closeWith(closeUnsupportedData, "");
        co_return fail(error("websocket: text message on a binary connection"));
      }
      if (n > 0) co_return n;
    }
  }

  std::shared_ptr<netConn> byteStream() override {
    return std::make_shared<byteView<Stream>>(this->shared_from_this());
  }

  bool closing() const override { return closing_.load(); }
  awaitable<void> closed() override { co_await asyncWait(gone_); }

  void closeNow() override {
    closing_.store(true);
    if (dropped_.exchange(true)) return;
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->drop(); });
  }

  void closeWith(std::uint16_t code, std::string reason) override {
    if (closing_.exchange(true) || dropped_.load()) return;
    if (reason.size() > 123) reason.resize(123);
    auto self = this->shared_from_this();
    asio::post(ws_.get_executor(), [self, code, reason = std::move(reason)] { self->startClose(code, reason); });
  }

 private:
  // Only on the strand.
  void drop() {
    boost::system::error_code ignored;
    lowestLayer(*stream_).shutdown(tcp::socket::shutdown_both, ignored);
    lowestLayer(*stream_).close(ignored);
    cancelOperations();
    gone_.close();
  }

  // Only on the strand, once dropped. The socket's close ends only
  // operations waiting on the socket. Beast can leave a read and our close
  // handshake each waiting for the other's turn (a frame the read must fail
  // the connection for arrives while the close waits for the peer's
  // answer), and a write waiting behind them: the cancellations end those.
  // A completion queued before the socket closed (the close frame written,
  // the peer's frame read) can still bring them to that wait after the
  // cancellations went out, with nothing left to wake them: so they go out
  // again until every operation has ended.
  void cancelOperations() {
    readCancel_.emit(asio::cancellation_type::terminal);
    writeCancel_.emit(asio::cancellation_type::terminal);
    closeCancel_.emit(asio::cancellation_type::terminal);
    if (pending_ == 0) return;
    auto again = std::make_shared<asio::steady_timer>(ws_.get_executor(), std::chrono::milliseconds(1));
    again->async_wait(
        [self = this->shared_from_this(), again](const boost::system::error_code&) { self->cancelOperations(); });
  }

  // Only on the strand. The close frame is under way when this returns.
  void startClose(std::uint16_t code, const std::string& reason) {
    // Dropped already (on this strand, not merely asked for): its
    // cancellations have gone out, and an operation begun now could wait for
    // a turn that never comes.
    if (gone_.closed()) return;
    auto self = this->shared_from_this();
    auto timer = std::make_shared<asio::steady_timer>(ws_.get_executor(), closeAnswerWait);
    timer->async_wait([self](const boost::system::error_code& ec) {
      if (!ec) self->closeNow();
    });
    ws::close_reason why;
    why.code = code;
    why.reason.assign(reason.data(), reason.size());
    ++pending_;
    ws_.async_close(why,
                    asio::bind_cancellation_slot(closeCancel_.slot(), [self, timer](const boost::system::error_code&) {
                      --self->pending_;
                      timer->cancel();
                      self->closeNow();
                    }));
  }

  // Beast fails the connection with 1002 on a reserved close code but
  // echoes any code above 4999, which no endpoint may send either. Our close
  // of 1002 begun here goes out before the read would echo, and the read
  // then sends no close of its own.
  void refuseCloseCode(std::uint16_t code) {
    if (closeCodeAllowed(code)) return;
    refusedCode_ = code;
    if (closing_.exchange(true) || dropped_.load()) return;
    startClose(closeProtocolError, "");
  }

  error failure(const char* op, const boost::system::error_code& ec) {
    if (refusedCode_ != 0) {
      peerCode_.store(refusedCode_);
      return errorf("websocket {} {}: close code {} may not be sent", op, remote_.string(), refusedCode_);
    }
    if (ec == ws::error::closed) {
      peerCode_.store(static_cast<std::uint16_t>(ws_.reason().code == 0 ? 1005 : ws_.reason().code));
      return webSocketClosedByPeer();
    }
    if (dropped_.load() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return closedConnection();
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) return endOfStream();
    return errorf("websocket {} {}: {}", op, remote_.string(), ec.message());
  }

  std::shared_ptr<Stream> stream_;
  ws::stream<Stream&> ws_;
  const netAddress remote_;
  const std::string subprotocol_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> dropped_{false};
  std::atomic<std::uint16_t> peerCode_{0};
  std::uint16_t refusedCode_ = 0;  // a close code of the peer's that failed the connection; only on the strand
  // One per kind of operation (one of each runs at a time); only on the strand.
  asio::cancellation_signal readCancel_, writeCancel_, closeCancel_;
  int pending_ = 0;  // Beast operations begun and not yet ended; only on the strand
  qv::signal gone_;
};

// The host (with port) of an Origin "scheme://host[:port]"; empty when it is
// not of that form.
std::string_view webSocketOriginHost(std::string_view origin);
// The subprotocol of `offer` that the request's Sec-WebSocket-Protocol
// names first in the server's order; empty for none.
std::string chooseSubprotocol(const webSocketOffer& offer, std::string_view requested);
// The scheme of the page that may open a socket over this connection:
// "https" over TLS; over plain HTTP "http", or "https" when a proxy on this
// host (a loopback peer) says so in the last entry of X-Forwarded-Proto.
std::string_view webSocketPageScheme(bool tls, const netAddress& remote, std::string_view forwardedProto);
// Whether a request may open a socket: its Origin names the request's Host
// (without regard to case) with the page's scheme; without an Origin, unless
// Sec-Fetch-Site says "cross-site".
bool webSocketOriginAllowed(std::string_view origin, std::string_view host, std::string_view scheme,
                            std::string_view fetchSite);

template <typename Stream>
awaitable<result<std::shared_ptr<webSocket>>> accept(std::shared_ptr<Stream> stream, const beastRequest& req,
                                                     netAddress remote, const webSocketOffer& offer, httpResponse& res,
                                                     bool& answered) {
  namespace http = beast::http;
  const std::string_view origin(req[http::field::origin].data(), req[http::field::origin].size());
  const std::string_view host(req[http::field::host].data(), req[http::field::host].size());
  const std::string_view site(req["Sec-Fetch-Site"].data(), req["Sec-Fetch-Site"].size());
  std::string_view forwardedProto;
  for (auto [at, end] = req.equal_range("X-Forwarded-Proto"); at != end; ++at)
    forwardedProto = std::string_view(at->value().data(), at->value().size());
  const std::string_view scheme = webSocketPageScheme(std::is_same_v<Stream, tlsStream>, remote, forwardedProto);
  if (!webSocketOriginAllowed(origin, host, scheme, site)) {
    writePlainError(res, 403, "WebSocket origin not allowed for this host");
    co_return fail(error("websocket: foreign origin"));
  }
  const std::string_view asked(req[http::field::sec_websocket_protocol].data(),
                               req[http::field::sec_websocket_protocol].size());
  std::string chosen = chooseSubprotocol(offer, asked);
  auto conn = std::make_shared<connection<Stream>>(stream, remote, chosen);
  auto& w = conn->beastStream();
  w.set_option(ws::stream_base::decorator([chosen](ws::response_type& r) {
    if (!chosen.empty()) r.set(http::field::sec_websocket_protocol, chosen);
  }));
  w.read_message_max(0);
  // From here on Beast answers the upgrade, a refusal included.
  answered = true;
  boost::system::error_code ec;
  co_await w.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(errorf("websocket accept: {}", ec.message()));
  co_return std::shared_ptr<webSocket>(conn);
}

}  // namespace qv::websocketImpl
