#pragma once
// The HTTP/1.1 connection loop of httpServer, a template over the stream
// (plain TCP or TLS). Each stream's loop is compiled in a unit of its own
// (http_plain.cpp, http_tls.cpp) and its writes and body reads apart again:
// Beast's operations over a stream are most of the network layer's build
// time. Network layer only.
#include "net/descriptor_budget.hpp"
#include "net/http.hpp"
#include "net/http2.hpp"
#include "net/http_parser.hpp"
#include "task/log.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

struct httpServer::state {
  std::mutex mu;
  httpHandler handler;
  bool closed = false;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::uint64_t nextConn = 0;
  std::map<std::uint64_t, std::function<void()>> conns;  // closers of open connections
  std::chrono::milliseconds headerTimeout = requestHeaderTimeout;
  std::shared_ptr<bodyMemory> bodies = processBodyMemory();
  std::function<void()> listening;
  std::shared_ptr<descriptorBudget> budget;
  // Places in the budget of open connections, given back at their end.
  std::map<std::uint64_t, std::shared_ptr<connectionPlace>> places;
};

// The connection `id` of `st` has proven itself (its first request).
inline void proveConnection(httpServer::state& st, std::uint64_t id) {
  std::shared_ptr<connectionPlace> place;
  {
    std::lock_guard g(st.mu);
    if (const auto it = st.places.find(id); it != st.places.end()) place = it->second;
  }
  if (place) place->prove();
}

// Serves one accepted connection until it ends (http_plain.cpp, http_tls.cpp).
awaitable<void> serveHTTP1(std::shared_ptr<httpServer::state> st, std::shared_ptr<boost::asio::ip::tcp::socket> stream,
                           netAddress remote, signal connCtx, std::uint64_t id);
awaitable<void> serveHTTP1(std::shared_ptr<httpServer::state> st,
                           std::shared_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream,
                           netAddress remote, signal connCtx, std::uint64_t id);

// Accepts the WebSocket upgrade of a request read from `stream`
// (websocket_plain.cpp, websocket_tls.cpp). `answered` is set once the
// WebSocket layer has written to the stream (its own refusal or the
// upgrade): the connection then sends no answer of its own.
awaitable<result<std::shared_ptr<webSocket>>> acceptWebSocket(std::shared_ptr<boost::asio::ip::tcp::socket> stream,
                                                              const beastRequest& req, netAddress remote,
                                                              const webSocketOffer& offer, httpResponse& res,
                                                              bool& answered);
awaitable<result<std::shared_ptr<webSocket>>> acceptWebSocket(
    std::shared_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream, const beastRequest& req,
    netAddress remote, const webSocketOffer& offer, httpResponse& res, bool& answered);

namespace http1 {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// A status whose answer never has a body, so it carries no Content-Length
// either (1xx, 204; 304 names no length of a body it does not send).
inline bool bodylessStatus(int status) { return status < 200 || status == 204 || status == 304; }

// The handler's answer as Beast sends it, with a Date header when it has none;
// its body views the answer's bytes (`res` must outlive it).
http::response<http::span_body<const char>> toBeast(const httpResponse& res, unsigned version, bool keepAlive);

template <typename Stream>
tcp::socket& lowest(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return s;
  } else {
    return s.next_layer();
  }
}

// Writes `r`'s header, then the document's bytes from its sealed file
// (sendfile: the socket takes the file's pages instead of a copy of the
// bytes); `r`'s body is those bytes. False when the connection failed.
awaitable<bool> writeFromFile(tcp::socket& stream, http::response<http::span_body<const char>>& r,
                              const sharedDocument& document);

template <typename Stream>
awaitable<bool> writeResponse(Stream& stream, const httpResponse& res, unsigned version, bool keepAlive, bool head) {
  boost::system::error_code ec;
  http::response<http::span_body<const char>> r;
  httpResponse failed;
  bool replaced = false;
  try {
    r = toBeast(res, version, keepAlive);
  } catch (const std::exception& e) {
    // A header Beast cannot hold (a value over 64 KiB): the handler's answer
    // cannot be sent, so the client learns that much and the connection ends.
    logf("http: cannot send the answer: {}", e.what());
    writePlainError(failed, 500, "Internal Server Error");
    r = toBeast(failed, version, false);
    replaced = true;
  }
  if (head) {
    http::response<http::empty_body> h;
    h.base() = r.base();
    if (!bodylessStatus(static_cast<int>(h.result_int())))
      h.content_length(replaced ? r.body().size() : res.contentSize());
    http::response_serializer<http::empty_body> sr{h};
    sr.split(true);
    co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      if (!replaced && res.sharedBody && res.sharedBody->file() >= 0) {
        co_return co_await writeFromFile(stream, r, *res.sharedBody);
      }
    }
    if (!replaced && res.bodyViews.size() > 1) {
      // The header, then each view as it is: a peer that goes away fails
      // the next write, and nothing more is sent.
      http::response_serializer<http::span_body<const char>> sr{r};
      sr.split(true);
      co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
      for (std::size_t i = 0; !ec && i < res.bodyViews.size(); ++i) {
        const std::string_view v = res.bodyViews[i];
        co_await asio::async_write(stream, asio::buffer(v.data(), v.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return !ec;
    }
    co_await http::async_write(stream, r, asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return !ec && !replaced;
}

// Closes the socket and forgets the connection however its coroutine ends,
// also when an exception or the destruction of its frame ends it: the closer
// kept in the server's table holds the stream, so a connection left out of
// this would keep its descriptor for good.
template <typename Stream>
struct connectionEnd {
  std::shared_ptr<httpServer::state> st;
  std::shared_ptr<Stream> stream;
  signal connCtx;
  std::uint64_t id;
  connectionEnd(std::shared_ptr<httpServer::state> s, std::shared_ptr<Stream> str, signal ctx, std::uint64_t i)
      : st(std::move(s)), stream(std::move(str)), connCtx(std::move(ctx)), id(i) {}
  connectionEnd(const connectionEnd&) = delete;
  connectionEnd& operator=(const connectionEnd&) = delete;
  ~connectionEnd() {
    boost::system::error_code ignored;
    lowest(*stream).shutdown(tcp::socket::shutdown_both, ignored);
    lowest(*stream).close(ignored);
    connCtx.close();
    std::shared_ptr<connectionPlace> place;
    {
      std::lock_guard g(st->mu);
      st->conns.erase(id);
      if (const auto it = st->places.find(id); it != st->places.end()) {
        place = std::move(it->second);
        st->places.erase(it);
      }
    }
    if (place) place->release();
  }
};

// How much of a body nobody read is skipped to keep the connection; a
// longer one ends the connection after the answer.
inline constexpr std::size_t skippedBodyLimit = 256 << 10;

// The body of one request, read only when its handler asks (so only once its
// route is known, and only up to that route's limit) and otherwise skipped.
template <typename Stream>
struct pendingBody {
  // `refused`: refused by its declared length before a byte was read, so
  // the stream is still at the body's start; `failed`: stopped inside it.
  enum class state { unread, refused, read, failed };
  Stream& stream;
  boost::beast::flat_buffer& buffer;
  httpRequestParser& header;
  bodyMemory& memory;
  const bool expectContinue;
  state st = state::unread;
  error outcome;
  std::size_t held = 0;  // bytes of `memory` taken for this body
  pendingBody(Stream& s, boost::beast::flat_buffer& b, httpRequestParser& h, bodyMemory& m, bool expect)
      : stream(s), buffer(b), header(h), memory(m), expectContinue(expect) {}
  pendingBody(const pendingBody&) = delete;
  pendingBody& operator=(const pendingBody&) = delete;
  ~pendingBody() { memory.give(held); }

  // Whether the stream can reach the next request: the body was read, there
  // is none, or what is left can be skipped (finishPendingBody).
  bool skippable() const {
    if (st == state::read) return true;
    if (st == state::failed) return false;
    if (header.is_done()) return true;
    // A client that waits for "100 Continue" has not sent the body.
    if (expectContinue) return false;
    const auto declared = header.content_length();
    return !declared || *declared <= skippedBodyLimit;
  }

  // Room in `out` for `needed` bytes of a body of at most `most`, growing
  // by doubling and taken from the bound as it grows.
  bool reserve(std::string& out, std::size_t needed, std::size_t most) {
    if (needed <= out.capacity() && needed <= held) return true;
    const std::size_t grown = std::min(most, std::max({needed, 2 * out.capacity(), std::size_t{4096}}));
    if (grown > held) {
      if (!memory.take(grown - held)) return false;
      held = grown;
    }
    out.reserve(grown);
    return true;
  }
};

// Reads (or with `keep` false, skips) the rest of a body whose header is read.
template <typename Stream>
awaitable<error> readBodyBytes(pendingBody<Stream>& b, std::string* keep, std::size_t limit) {
  boost::system::error_code ec;
  if (b.expectContinue) {
    http::response<http::empty_body> cont{http::status::continue_, b.header.get().version()};
    co_await http::async_write(b.stream, cont, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return errorf("http: 100 Continue: {}", ec.message());
  }
  const auto declared = b.header.content_length();
  const std::size_t most = declared ? std::min<std::size_t>(*declared, limit) : limit;
  http::request_parser<http::buffer_body> body(
      std::move(static_cast<http::request_parser<http::string_body>&>(b.header)));
  std::vector<char> chunk(16384);
  std::size_t total = 0;
  while (!body.is_done()) {
    body.get().body().data = chunk.data();
    body.get().body().size = chunk.size();
    body.get().body().more = true;
    co_await http::async_read_some(b.stream, b.buffer, body, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) co_return requestBodyTooLarge();
    if (ec) co_return errorf("http: reading the request body: {}", ec.message());
    const std::size_t n = chunk.size() - body.get().body().size;
    total += n;
    if (total > limit) co_return requestBodyTooLarge();
    if (keep == nullptr) continue;
    if (!b.reserve(*keep, total, most)) co_return requestBodiesBusy();
    keep->append(chunk.data(), n);
  }
  co_return error{};
}

using tlsStream = asio::ssl::stream<tcp::socket>;

// The writes and body reads over each stream are compiled once, apart from
// the loops that call them: http_plain_io.cpp, http_tls_io.cpp (writes) and
// http_tls_body.cpp (body reads).
extern template awaitable<bool> writeResponse(tcp::socket&, const httpResponse&, unsigned, bool, bool);
extern template awaitable<bool> writeResponse(tlsStream&, const httpResponse&, unsigned, bool, bool);
extern template awaitable<error> readBodyBytes(pendingBody<tcp::socket>&, std::string*, std::size_t);
extern template awaitable<error> readBodyBytes(pendingBody<tlsStream>&, std::string*, std::size_t);

template <typename Stream>
awaitable<error> readPendingBody(pendingBody<Stream>& b, std::string& out, std::size_t limit) {
  using state = typename pendingBody<Stream>::state;
  if (b.st != state::unread) co_return b.outcome;
  if (!b.header.is_done()) {
    // A declared length is judged before anything is read.
    const auto declared = b.header.content_length();
    if (declared && (*declared > limit || *declared > b.memory.left())) {
      b.st = state::refused;
      co_return b.outcome = *declared > limit ? requestBodyTooLarge() : requestBodiesBusy();
    }
    b.st = state::failed;
    b.outcome = co_await readBodyBytes(b, &out, limit);
    if (b.outcome) co_return b.outcome;
  }
  b.st = state::read;
  co_return error{};
}

// Whether the connection can take its next request once the handler is
// done: the body was read, or is skipped here.
template <typename Stream>
awaitable<bool> finishPendingBody(pendingBody<Stream>& b) {
  using state = typename pendingBody<Stream>::state;
  if (!b.skippable()) co_return false;
  if (b.st == state::read || b.header.is_done()) co_return true;
  b.st = state::failed;
  const error err = co_await readBodyBytes(b, nullptr, skippedBodyLimit);
  co_return !err;
}

// acceptWebSocket, and on success the connection's proof.
template <typename Stream>
awaitable<result<std::shared_ptr<webSocket>>> acceptProvenWebSocket(std::shared_ptr<httpServer::state> st,
                                                                    std::uint64_t id, std::shared_ptr<Stream> stream,
                                                                    const beastRequest& req, netAddress remote,
                                                                    const webSocketOffer& offer, httpResponse& res,
                                                                    bool& answered) {
  auto socket = co_await acceptWebSocket(stream, req, remote, offer, res, answered);
  if (socket) proveConnection(*st, id);
  co_return socket;
}

template <typename Stream>
awaitable<void> serveConnection(std::shared_ptr<httpServer::state> st, std::shared_ptr<Stream> stream, bool tls,
                                netAddress remote, signal connCtx, std::uint64_t id) {
  const connectionEnd<Stream> end{st, stream, connCtx, id};
  boost::system::error_code ec;
  // A client whose request header has not arrived in time (from the
  // connection's start, or from the end of the previous answer) is closed.
  struct headerWatch {
    bool waiting = false;
    bool expired = false;
  };
  auto watch = std::make_shared<headerWatch>();
  std::chrono::milliseconds headerTimeout;
  std::shared_ptr<bodyMemory> bodies;
  {
    std::lock_guard g(st->mu);
    headerTimeout = st->headerTimeout;
    bodies = st->bodies;
  }
  asio::steady_timer headerTimer(co_await asio::this_coro::executor);
  const auto awaitHeader = [&] {
    watch->waiting = true;
    headerTimer.expires_after(headerTimeout);
    headerTimer.async_wait([stream, watch](const boost::system::error_code& e) {
      if (e || !watch->waiting) return;
      watch->waiting = false;
      watch->expired = true;
      boost::system::error_code ignored;
      lowest(*stream).close(ignored);
    });
  };
  awaitHeader();
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && negotiatedHTTP2(stream->native_handle())) {
      http2Peer peer;
      peer.firstDeadline = headerTimer.expiry();
      watch->waiting = false;
      headerTimer.cancel();
      {
        std::lock_guard g(st->mu);
        peer.handler = st->handler;
      }
      peer.remote = remote;
      peer.bodies = bodies;
      peer.connCtx = connCtx;
      peer.headerTimeout = headerTimeout;
      peer.proven = [st, id] { proveConnection(*st, id); };
      co_await serveHTTP2(stream, std::move(peer));
      co_return;
    }
  }
  boost::beast::flat_buffer buffer;
  while (!ec && !connCtx.closed()) {
    httpRequestParser parser;
    co_await http::async_read_header(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    watch->waiting = false;
    headerTimer.cancel();
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && !connCtx.closed() && !watch->expired &&
          ec != asio::error::operation_aborted && ec != asio::error::connection_reset) {
        const httpRefusal refusal = headerRefusal(ec);
        httpResponse bad;
        writePlainError(bad, refusal.status, refusal.text);
        co_await writeResponse(*stream, bad, 11, false, false);
      }
      break;
    }
    // A request proves the connection; an upgrade only once its handler
    // has checked it and the WebSocket is accepted.
    const bool upgrade = !parser.get()[http::field::upgrade].empty();
    if (!upgrade) proveConnection(*st, id);
    const bool keepAliveAsked = parser.get().keep_alive();
    const unsigned version = parser.get().version();
    const bool head = parser.get().method() == http::verb::head;
    const bool expectContinue = sameHeaderWord(std::string(parser.get()[http::field::expect]), "100-continue");
    pendingBody<Stream> body(*stream, buffer, parser, *bodies, expectContinue);
    httpRequest req = toHTTPRequest(std::as_const(parser.get()), remote, tls);
    req.bodyReader = [&body](httpRequest& r, std::size_t limit) { return readPendingBody(body, r.body, limit); };
    signal reqCtx;
    req.cancelled = reqCtx;
    const auto link = connCtx.onClose([reqCtx] { reqCtx.close(); });
    httpResponse res;
    bool upgraded = false;
    req.acceptWebSocket = [&body, stream, remote, &res, &upgraded, st, id](const webSocketOffer& offer) {
      return acceptProvenWebSocket(st, id, stream, body.header.get(), remote, offer, res, upgraded);
    };
    httpHandler handler;
    {
      std::lock_guard g(st->mu);
      handler = st->handler;
    }
    try {
      if (handler) {
        co_await handler(req, res);
      } else {
        writeNotFound(res);
      }
    } catch (const std::exception& e) {
      logf("http: panic serving {}: {}", remote.string(), e.what());
      res = httpResponse{};
      writePlainError(res, 500, "Internal Server Error");
    }
    reqCtx.close();
    connCtx.cancelOnClose(link);
    req.bodyReader = nullptr;
    req.acceptWebSocket = nullptr;
    // An upgraded connection belonged to its handler, which has ended it.
    if (upgraded) co_return;
    // A body that cannot be skipped leaves the stream mid-request: the
    // connection ends with this answer.
    const bool keepAlive = keepAliveAsked && !connCtx.closed() && body.skippable();
    const bool ok = co_await writeResponse(*stream, res, version, keepAlive, head);
    if (!ok || !keepAlive) break;
    if (!co_await finishPendingBody(body)) break;
    awaitHeader();
  }
  if constexpr (!std::is_same_v<Stream, tcp::socket>) {
    // A TLS connection that ends by itself says so (close_notify), so the
    // client can tell a complete answer from a cut one.
    if (!connCtx.closed()) {
      co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

}  // namespace http1

}  // namespace qv
