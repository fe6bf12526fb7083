#include "net/http.hpp"

#include "net/await.hpp"
#include "net/http2.hpp"
#include "net/http_parser.hpp"
#include "net/tcp.hpp"
#include "task/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <ctime>
#include <map>
#include <mutex>

namespace qv {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view findHeader(const std::vector<httpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (sameName(h.name, name)) return h.value;
  }
  return {};
}

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string_view httpRequest::header(std::string_view name) const { return findHeader(headers, name); }

std::string_view httpRequest::pathValue(std::string_view name) const {
  for (const auto& [key, value] : pathValues) {
    if (key == name) return value;
  }
  return {};
}

std::string_view httpResponse::header(std::string_view name) const { return findHeader(headers, name); }

void httpResponse::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const httpHeader& h) { return sameName(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

void writePlainError(httpResponse& res, int status, std::string_view text) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = std::string(text) + "\n";
}

void writeNotFound(httpResponse& res) { writePlainError(res, 404, "404 page not found"); }

httpRequestParser::httpRequestParser() {
  header_limit(static_cast<std::uint32_t>(maxRequestHeader));
  body_limit(maxRequestBody);
}

void httpRequestParser::on_request_impl(http::verb method, boost::beast::string_view methodText,
                                        boost::beast::string_view target, int version,
                                        boost::beast::error_code& ec) {
  if (target.size() > maxHeaderField || methodText.size() > maxHeaderField) {
    ec = http::error::header_limit;
    return;
  }
  auto& m = get();
  m.target(target);
  if (method != http::verb::unknown) {
    m.method(method);
  } else {
    m.method_string(methodText);
  }
  m.version(static_cast<unsigned>(version));
}

void httpRequestParser::on_field_impl(http::field name, boost::beast::string_view nameText,
                                      boost::beast::string_view value, boost::beast::error_code& ec) {
  if (nameText.size() > maxHeaderField || value.size() > maxHeaderField) {
    ec = http::error::header_limit;
    return;
  }
  get().insert(name, nameText, value);
}

httpRefusal headerRefusal(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit) return {431, "431 Request Header Fields Too Large"};
  // A declared length over the limit is refused with the header.
  if (ec == http::error::body_limit) return {413, "http: request body too large"};
  return {400, "400 Bad Request"};
}

httpRequest toHTTPRequest(beastRequest&& msg, const netAddress& remote, bool tls) {
  httpRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  for (const auto& f : msg) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  req.body = std::move(msg.body());
  req.remote = remote;
  req.tls = tls;
  return req;
}

struct httpServer::tlsContext {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

struct httpServer::state {
  std::mutex mu;
  httpHandler handler;
  bool closed = false;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::uint64_t nextConn = 0;
  std::map<std::uint64_t, std::function<void()>> conns;  // closers of open connections
  std::chrono::milliseconds headerTimeout = requestHeaderTimeout;
};

httpServer::httpServer(int port, httpHandler handler) : port_(port), st_(std::make_shared<state>()) {
  st_->handler = std::move(handler);
}

httpServer::~httpServer() = default;

httpHandler httpServer::handler() const {
  std::lock_guard g(st_->mu);
  return st_->handler;
}

void httpServer::setHandler(httpHandler h) {
  std::lock_guard g(st_->mu);
  st_->handler = std::move(h);
}

void httpServer::setHeaderTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard g(st_->mu);
  st_->headerTimeout = timeout;
}

const error& httpServer::closedServer() {
  static const error e("http: Server closed");
  return e;
}

void httpServer::close() {
  std::map<std::uint64_t, std::function<void()>> conns;
  std::shared_ptr<tcp::acceptor> acc;
  {
    std::lock_guard g(st_->mu);
    st_->closed = true;
    acc = st_->acceptor;
    conns = st_->conns;
  }
  if (acc) {
    asio::post(acc->get_executor(), [acc] {
      boost::system::error_code ec;
      acc->close(ec);
    });
  }
  for (auto& [id, closer] : conns) closer();
}

namespace {

using serverState = httpServer::state;

template <typename Stream>
tcp::socket& lowest(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    return s;
  } else {
    return s.next_layer();
  }
}

http::response<http::string_body> toBeast(const httpResponse& res, unsigned version, bool keepAlive) {
  http::response<http::string_body> r{static_cast<http::status>(res.status), version};
  for (const auto& h : res.headers) r.insert(h.name, h.value);
  if (res.header("Date").empty()) r.set(http::field::date, httpDate());
  r.body() = res.body;
  r.keep_alive(keepAlive);
  r.prepare_payload();
  return r;
}

template <typename Stream>
awaitable<bool> writeResponse(Stream& stream, const httpResponse& res, unsigned version, bool keepAlive, bool head) {
  boost::system::error_code ec;
  http::response<http::string_body> r;
  bool replaced = false;
  try {
    r = toBeast(res, version, keepAlive);
  } catch (const std::exception& e) {
    // A header Beast cannot hold (a value over 64 KiB): the handler's answer
    // cannot be sent, so the client learns that much and the connection ends.
    logf("http: cannot send the answer: {}", e.what());
    httpResponse failed;
    writePlainError(failed, 500, "Internal Server Error");
    r = toBeast(failed, version, false);
    replaced = true;
  }
  if (head) {
    http::response<http::empty_body> h;
    h.base() = r.base();
    h.content_length(r.body().size());
    http::response_serializer<http::empty_body> sr{h};
    sr.split(true);
    co_await http::async_write_header(stream, sr, asio::redirect_error(asio::use_awaitable, ec));
  } else {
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
  std::shared_ptr<serverState> st;
  std::shared_ptr<Stream> stream;
  signal connCtx;
  std::uint64_t id;
  connectionEnd(std::shared_ptr<serverState> s, std::shared_ptr<Stream> str, signal ctx, std::uint64_t i)
      : st(std::move(s)), stream(std::move(str)), connCtx(std::move(ctx)), id(i) {}
  connectionEnd(const connectionEnd&) = delete;
  connectionEnd& operator=(const connectionEnd&) = delete;
  ~connectionEnd() {
    boost::system::error_code ignored;
    lowest(*stream).shutdown(tcp::socket::shutdown_both, ignored);
    lowest(*stream).close(ignored);
    connCtx.close();
    std::lock_guard g(st->mu);
    st->conns.erase(id);
  }
};

template <typename Stream>
awaitable<void> serveConnection(std::shared_ptr<serverState> st, std::shared_ptr<Stream> stream, bool tls,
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
  {
    std::lock_guard g(st->mu);
    headerTimeout = st->headerTimeout;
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
      peer.connCtx = connCtx;
      peer.headerTimeout = headerTimeout;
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
    if (sameName(std::string(parser.get()[http::field::expect]), "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
      co_await http::async_write(*stream, cont, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == http::error::body_limit) {
        httpResponse big;
        writePlainError(big, 413, "http: request body too large");
        co_await writeResponse(*stream, big, parser.get().version(), false, false);
      }
      break;
    }
    auto msg = parser.release();
    const bool keepAliveAsked = msg.keep_alive();
    const unsigned version = msg.version();
    const bool head = msg.method() == http::verb::head;
    httpRequest req = toHTTPRequest(std::move(msg), remote, tls);
    signal reqCtx;
    req.cancelled = reqCtx;
    const auto link = connCtx.onClose([reqCtx] { reqCtx.close(); });
    httpResponse res;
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
    const bool keepAlive = keepAliveAsked && !connCtx.closed();
    const bool ok = co_await writeResponse(*stream, res, version, keepAlive, head);
    if (!ok || !keepAlive) break;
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

}  // namespace

awaitable<error> httpServer::listenAndServe() {
  std::shared_ptr<tlsContext> plain;
  return serve(plain);
}

awaitable<error> httpServer::listenAndServeTLS(std::string certFile, std::string keyFile) {
  auto tls = std::make_shared<tlsContext>();
  boost::system::error_code ec;
  tls->ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
  tls->ctx.use_certificate_chain_file(certFile, ec);
  if (ec) co_return errorf("open {}: {}", certFile, ec.message());
  tls->ctx.use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) co_return errorf("open {}: {}", keyFile, ec.message());
  offerHTTP2(tls->ctx.native_handle());
  co_return co_await serve(std::move(tls));
}

awaitable<error> httpServer::serve(std::shared_ptr<tlsContext> tls) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<state> st = st_;
  {
    std::lock_guard g(st->mu);
    if (st->closed) co_return closedServer();
  }
  auto listened = listenTCP(ex, port_);
  if (!listened) co_return listened.error();
  std::shared_ptr<tcp::acceptor> acc = *listened;
  {
    std::lock_guard g(st->mu);
    if (st->closed) {
      boost::system::error_code ignored;
      acc->close(ignored);
      co_return closedServer();
    }
    st->acceptor = acc;
  }
  asio::io_context& ioc = ioContextOf(ex);
  asio::steady_timer pause(ex);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = co_await acc->async_accept(asio::make_strand(ioc), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      bool closed;
      {
        std::lock_guard g(st->mu);
        closed = st->closed;
      }
      if (closed || ec == asio::error::operation_aborted || !acc->is_open()) co_return closedServer();
      if (transientAcceptError(ec)) {
        logf("http: Accept error: {}; retrying in 100ms", ec.message());
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_return errorf("accept tcp :{}: {}", port_, ec.message());
    }
    boost::system::error_code peerError;
    const netAddress remote = toNetAddress(sock.remote_endpoint(peerError));
    const auto connEx = sock.get_executor();
    signal connCtx;
    std::uint64_t id;
    std::function<void()> closer;
    if (tls) {
      auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), tls->ctx);
      closer = [stream, connCtx] {
        connCtx.close();
        asio::post(stream->get_executor(), [stream] {
          boost::system::error_code ignored;
          stream->next_layer().close(ignored);
        });
      };
      {
        std::lock_guard g(st->mu);
        id = ++st->nextConn;
        st->conns.emplace(id, closer);
      }
      asio::co_spawn(connEx, serveConnection(st, stream, true, remote, connCtx, id), asio::detached);
    } else {
      auto stream = std::make_shared<tcp::socket>(std::move(sock));
      closer = [stream, connCtx] {
        connCtx.close();
        asio::post(stream->get_executor(), [stream] {
          boost::system::error_code ignored;
          stream->close(ignored);
        });
      };
      {
        std::lock_guard g(st->mu);
        id = ++st->nextConn;
        st->conns.emplace(id, closer);
      }
      asio::co_spawn(connEx, serveConnection(st, stream, false, remote, connCtx, id), asio::detached);
    }
    // A close that raced with this accept must still reach the new connection.
    bool closedNow;
    {
      std::lock_guard g(st->mu);
      closedNow = st->closed;
    }
    if (closedNow) closer();
  }
}

namespace {

// The request wrapper of serveHTTP: the request registers with a cancel
// operation that cancels its context.
awaitable<void> serveRegistered(std::shared_ptr<serviceTasks> tasks, httpHandler inner, httpRequest& req,
                                httpResponse& res) {
  signal parent = req.cancelled;
  signal ctx;
  const auto link = parent.onClose([ctx] { ctx.close(); });
  const cancelFunc cancel = [ctx] { ctx.close(); };
  serviceEntry entry = co_await asyncEnter(tasks, cancel);
  std::exception_ptr failure;
  if (!entry.accepted) {
    writePlainError(res, 503, "Server is shutting down.");
  } else {
    req.cancelled = ctx;
    try {
      if (inner) {
        co_await inner(req, res);
      } else {
        writeNotFound(res);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    req.cancelled = parent;
    entry.leave();
  }
  ctx.close();
  parent.cancelOnClose(link);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

httpHandler registerRequests(std::shared_ptr<serviceTasks> tasks, httpHandler inner) {
  return [tasks, inner](httpRequest& req, httpResponse& res) { return serveRegistered(tasks, inner, req, res); };
}

awaitable<error> serveHTTP(std::shared_ptr<serviceTasks> tasks, std::shared_ptr<httpServer> server,
                           std::function<awaitable<error>()> run) {
  server->setHandler(registerRequests(tasks, server->handler()));
  const cancelFunc cancel = [server] { server->close(); };
  serviceEntry entry = co_await asyncEnter(tasks, cancel);
  if (!entry.accepted) co_return error{};
  error err = co_await run();
  entry.leave();
  if (err == httpServer::closedServer()) co_return error{};
  co_return err;
}

}  // namespace qv
