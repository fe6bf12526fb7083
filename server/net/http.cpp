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

httpRequest toHTTPRequest(const beastRequest& header, const netAddress& remote, bool tls) {
  httpRequest req;
  req.method = std::string(header.method_string());
  req.target = std::string(header.target());
  req.version = header.version();
  for (const auto& f : header) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  req.remote = remote;
  req.tls = tls;
  return req;
}

httpRequest toHTTPRequest(beastRequest&& msg, const netAddress& remote, bool tls) {
  httpRequest req = toHTTPRequest(std::as_const(msg), remote, tls);
  req.body = std::move(msg.body());
  return req;
}

const error& requestBodyTooLarge() {
  static const error e("http: request body too large");
  return e;
}

const error& requestBodiesBusy() {
  static const error e("Server busy: request bodies are at their memory bound; try again later.");
  return e;
}

awaitable<error> readBody(httpRequest& req, std::size_t limit) {
  if (!req.bodyReader) co_return req.body.size() > limit ? requestBodyTooLarge() : error{};
  co_return co_await req.bodyReader(req, std::min(limit, maxRequestBody));
}

awaitable<bool> readBodyOrRefuse(httpRequest& req, httpResponse& res, std::size_t limit) {
  const error err = co_await readBody(req, limit);
  if (!err) co_return true;
  if (err == requestBodyTooLarge()) {
    writePlainError(res, 413, err.message());
  } else if (err == requestBodiesBusy()) {
    writePlainError(res, 503, err.message());
  } else {
    writePlainError(res, 400, "400 Bad Request");
  }
  co_return false;
}

bool bodyMemory::take(std::size_t n) {
  std::size_t left = left_.load();
  do {
    if (left < n) return false;
  } while (!left_.compare_exchange_weak(left, left - n));
  return true;
}

std::shared_ptr<bodyMemory> processBodyMemory() {
  static const auto memory = std::make_shared<bodyMemory>(maxRequestBodies);
  return memory;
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
  std::shared_ptr<bodyMemory> bodies = processBodyMemory();
  std::function<void()> listening;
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

void httpServer::setBodyMemory(std::size_t bytes) {
  std::lock_guard g(st_->mu);
  st_->bodies = std::make_shared<bodyMemory>(bytes);
}

void httpServer::onListening(std::function<void()> listening) {
  std::lock_guard g(st_->mu);
  st_->listening = std::move(listening);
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
  http::request_parser<http::buffer_body> body(std::move(static_cast<http::request_parser<http::string_body>&>(b.header)));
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
    const bool keepAliveAsked = parser.get().keep_alive();
    const unsigned version = parser.get().version();
    const bool head = parser.get().method() == http::verb::head;
    const bool expectContinue = sameName(std::string(parser.get()[http::field::expect]), "100-continue");
    pendingBody<Stream> body(*stream, buffer, parser, *bodies, expectContinue);
    httpRequest req = toHTTPRequest(std::as_const(parser.get()), remote, tls);
    req.bodyReader = [&body](httpRequest& r, std::size_t limit) { return readPendingBody(body, r.body, limit); };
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
    req.bodyReader = nullptr;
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
  std::function<void()> listening;
  {
    std::lock_guard g(st->mu);
    if (st->closed) {
      boost::system::error_code ignored;
      acc->close(ignored);
      co_return closedServer();
    }
    st->acceptor = acc;
    listening = st->listening;
  }
  if (listening) listening();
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
    if (!peerKnown(sock)) continue;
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
