/*
 * Accepts HTTP and HTTPS connections and supplies what serving them needs: header lookup, body
 * views, parser limits, refusals and a shared count of body memory. The accept loop in serve gives
 * each connection a strand, a place in the budget when one is set, and a closer kept in the shared
 * state, then starts serveHTTP1. The state's mutex guards the settings, the closed flag and the
 * maps, and callbacks are copied out and run after it is released. Closing sets the flag, closes
 * the acceptor and runs the closers. serveHTTP ties a server and its requests to a service's
 * tasks, so the handler must be set before it runs.
 */
#include "net/http.hpp"
#include "net/http_connection.hpp"

#include "net/await.hpp"
#include "net/http2.hpp"
#include "net/http_parser.hpp"
#include "net/tcp.hpp"
#include "task/log.hpp"
#include "task/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

namespace qv {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

bool sameHeaderWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower on a negative char is undefined, and bytes above 127 are negative
    // where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The result is a view into the caller's text and lives no longer than it.
std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

// The first match wins. A missing header and one with an empty value both answer an empty view.
std::string_view findHeader(const std::vector<httpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (sameHeaderWord(h.name, name)) return h.value;
  }
  return {};
}

// The names come from fixed tables because the header needs English ones whatever the locale.
// gmtime_r fills a local struct, so concurrent callers share no buffer.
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

// Unlike header names, path names are compared with their case.
std::string_view httpRequest::pathValue(std::string_view name) const {
  for (const auto& [key, value] : pathValues) {
    if (key == name) return value;
  }
  return {};
}

std::string_view httpResponse::header(std::string_view name) const { return findHeader(headers, name); }

// Once there are views they are the whole body, and content() is not consulted.
std::size_t httpResponse::contentSize() const {
  if (bodyViews.empty()) return content().size();
  std::size_t n = 0;
  for (const auto v : bodyViews) n += v.size();
  return n;
}

// Answers fewer than n bytes at the body's end and 0 past it, so a caller can copy in steps by
// advancing the offset. With views of 5 and 7 bytes, offset 6 and n 4, the first view is skipped,
// the offset becomes 1, and bytes 1 to 4 of the second are copied.
std::size_t httpResponse::copyContent(std::size_t offset, char* out, std::size_t n) const {
  if (bodyViews.empty()) {
    const std::string_view c = content();
    if (offset >= c.size()) return 0;
    const std::size_t k = std::min(n, c.size() - offset);
    std::memcpy(out, c.data() + offset, k);
    return k;
  }
  std::size_t copied = 0;
  for (const auto v : bodyViews) {
    if (copied == n) break;
    if (offset >= v.size()) {
      offset -= v.size();
      continue;
    }
    const std::size_t k = std::min(n - copied, v.size() - offset);
    std::memcpy(out + copied, v.data() + offset, k);
    copied += k;
    // Only the first view copied from starts part way in; those after it are read from their
    // beginning.
    offset = 0;
  }
  return copied;
}

std::string httpResponse::contentBytes() const {
  std::string out(contentSize(), '\0');
  out.resize(copyContent(0, out.data(), out.size()));
  return out;
}

void httpResponse::clearBody() {
  body.clear();
  sharedBody.reset();
  // The views go before their owner, so none is left pointing at released storage.
  bodyViews.clear();
  viewOwner.reset();
}

// Drops every header of that name, in whatever case, so repeated ones collapse into a single value
// at the end of the list.
void httpResponse::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const httpHeader& h) { return sameHeaderWord(h.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

// Replaces the status and the whole body, but headers set earlier under other names stay in the
// answer.
void writePlainError(httpResponse& res, int status, std::string_view text) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.clearBody();
  res.body = std::string(text) + "\n";
}

void writeNotFound(httpResponse& res) { writePlainError(res, 404, "404 page not found"); }

httpRequestParser::httpRequestParser() {
  header_limit(static_cast<std::uint32_t>(maxRequestHeader));
  body_limit(maxRequestBody);
}

// This override stores the start line itself as well as checking it. The limit applies to the
// target and the method separately, besides the limit on the whole header.
void httpRequestParser::on_request_impl(http::verb method, boost::beast::string_view methodText,
                                        boost::beast::string_view target, int version, boost::beast::error_code& ec) {
  if (target.size() > maxHeaderField || methodText.size() > maxHeaderField) {
    ec = http::error::header_limit;
    return;
  }
  auto& m = get();
  m.target(target);
  if (method != http::verb::unknown) {
    m.method(method);
  } else {
    // An unknown method is kept as text, since Beast's method() throws when given verb::unknown.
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

// Too large a header answers 431, too large a body 413, and any other parser error 400.
httpRefusal headerRefusal(const boost::beast::error_code& ec) {
  if (ec == http::error::header_limit) return {431, "431 Request Header Fields Too Large"};
  // A declared length over the limit is refused with the header.
  if (ec == http::error::body_limit) return {413, "http: request body too large"};
  return {400, "400 Bad Request"};
}

// Copies every string out, so the request does not depend on the parser's buffers. The body is
// left empty here; the overload below moves it in.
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

// Without a reader the body is already in the request and only its size is checked; one of exactly
// `limit` bytes passes. With a reader, a caller's larger limit is cut to maxRequestBody.
awaitable<error> readBody(httpRequest& req, std::size_t limit) {
  if (!req.bodyReader) co_return req.body.size() > limit ? requestBodyTooLarge() : error{};
  co_return co_await req.bodyReader(req, std::min(limit, maxRequestBody));
}

// When this answers false, res already holds the refusal and the caller should return without
// writing its own answer.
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

// All or nothing: a failed exchange reloads `left`, and the check runs again on the new value.
// With 100 left and two callers wanting 60, one gets it and the other then sees 40 and is refused.
bool bodyMemory::take(std::size_t n) {
  std::size_t left = left_.load();
  do {
    if (left < n) return false;
  } while (!left_.compare_exchange_weak(left, left - n));
  return true;
}

// Every caller shares this one count, so servers using it draw on the same maxRequestBodies bytes.
std::shared_ptr<bodyMemory> processBodyMemory() {
  static const auto memory = std::make_shared<bodyMemory>(maxRequestBodies);
  return memory;
}

// In serve, a null pointer to this means plain TCP.
struct httpServer::tlsContext {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
};

httpServer::httpServer(int port, httpHandler handler) : port_(port), st_(std::make_shared<state>()) {
  st_->handler = std::move(handler);
}

httpServer::~httpServer() = default;

// Answers a copy, so the caller runs the handler without holding the lock.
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

// Installs a fresh counter instead of resizing the old one; bytes taken from the old one do not
// count against the new.
void httpServer::setBodyMemory(std::size_t bytes) {
  std::lock_guard g(st_->mu);
  st_->bodies = std::make_shared<bodyMemory>(bytes);
}

void httpServer::setDescriptorBudget(std::shared_ptr<descriptorBudget> budget) {
  std::lock_guard g(st_->mu);
  st_->budget = std::move(budget);
}

// serve reads this once, after the port is bound, so a callback set later is not run for that
// call.
void httpServer::onListening(std::function<void()> listening) {
  std::lock_guard g(st_->mu);
  st_->listening = std::move(listening);
}

const error& httpServer::closedServer() {
  static const error e("http: Server closed");
  return e;
}

// The flag is set and the closers are copied under one lock, so a connection registered afterwards
// is missing from the copy, but serve sees the flag and closes it. The closers run on the copy,
// without the lock.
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
    // The accept loop may be using the acceptor on another thread, so the close is posted to its
    // executor.
    asio::post(acc->get_executor(), [acc] {
      boost::system::error_code ec;
      acc->close(ec);
    });
  }
  for (auto& [id, closer] : conns) closer();
}

// The result only points at the body's bytes, so res must stay alive and unchanged until the write
// ends.
http1::http::response<http1::http::span_body<const char>> http1::toBeast(const httpResponse& res, unsigned version,
                                                                         bool keepAlive) {
  http::response<http::span_body<const char>> r{static_cast<http::status>(res.status), version};
  for (const auto& h : res.headers) r.insert(h.name, h.value);
  if (res.header("Date").empty()) r.set(http::field::date, httpDate());
  // A body of several views is written view by view after the header
  // (writeResponse); the header carries their whole length.
  const std::string_view body = res.bodyViews.size() > 1 ? std::string_view() : res.content();
  r.body() = {body.data(), body.size()};
  r.keep_alive(keepAlive);
  r.prepare_payload();
  // prepare_payload saw an empty body and set a length of 0; two views of 5 and 7 bytes make it 12
  // here.
  if (res.bodyViews.size() > 1) r.content_length(res.contentSize());
  // This comes last, because both calls above would put the field back.
  if (bodylessStatus(res.status)) r.erase(http::field::content_length);
  return r;
}

awaitable<error> httpServer::listenAndServe() {
  std::shared_ptr<tlsContext> plain;
  return serve(plain);
}

// The file names are taken by value because the coroutine keeps them across its suspensions. A bad
// certificate or key is answered as an error before the port is opened.
awaitable<error> httpServer::listenAndServeTLS(std::string certFile, std::string keyFile) {
  auto tls = std::make_shared<tlsContext>();
  boost::system::error_code ec;
  tls->ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  tls->ctx.use_certificate_chain_file(certFile, ec);
  if (ec) co_return errorf("open {}: {}", certFile, ec.message());
  // The key is loaded after the certificate, so OpenSSL also reports one that does not belong to
  // it.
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
    // A close() that ran since the first check found no acceptor to close, so it is closed here.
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
  acceptErrorLog acceptErrors;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock =
        co_await acc->async_accept(asio::make_strand(ioc), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      bool closed;
      {
        std::lock_guard g(st->mu);
        closed = st->closed;
      }
      // A deliberate close also surfaces as a failed accept; it answers closedServer() so that
      // callers can tell it from a real failure.
      if (closed || ec == asio::error::operation_aborted || !acc->is_open()) co_return closedServer();
      if (transientAcceptError(ec)) {
        // Only this listener waits; the error is logged once a minute.
        if (auto line = acceptErrors.note(
                fmt::format("http: Accept error: {}; retrying in {}", ec.message(), formatDuration(acceptErrorPause)),
                std::chrono::steady_clock::now())) {
          logLine(*line);
        }
        // Without this wait, an error that lasts would make the loop spin. The wait's own result
        // is ignored: if the acceptor was closed meanwhile, the next accept fails and ends the
        // loop.
        pause.expires_after(acceptErrorPause);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      co_return errorf("accept tcp :{}: {}", port_, ec.message());
    }
    if (!peerKnown(sock)) continue;
    // An answer's last bytes leave at once instead of waiting for the
    // client's acknowledgement of the ones before (Nagle).
    boost::system::error_code noDelayError;
    sock.set_option(tcp::no_delay(true), noDelayError);
    boost::system::error_code peerError;
    // The overload with an error code is needed because a peer may already be gone, and an
    // exception here would end the whole accept loop.
    const netAddress remote = toNetAddress(sock.remote_endpoint(peerError));
    // Taken now because the socket is moved into its stream below.
    const auto connEx = sock.get_executor();
    signal connCtx;
    std::uint64_t id;
    std::function<void()> closer;
    std::shared_ptr<descriptorBudget> budget;
    {
      std::lock_guard g(st->mu);
      id = ++st->nextConn;
      budget = st->budget;
    }
    std::shared_ptr<connectionPlace> place;
    if (budget) {
      // A quieter address's newcomer closes this one while it has not sent
      // a request: through its closer, once it has one.
      const std::weak_ptr<state> weak = st;
      // Holds the state weakly, so a callback kept by the budget does not keep the state alive. It
      // looks the closer up by id, which is not reused, so a late call cannot close a different
      // connection.
      const auto displace = [weak, id] {
        const auto s = weak.lock();
        if (!s) return;
        std::function<void()> close;
        {
          std::lock_guard g(s->mu);
          if (const auto it = s->conns.find(id); it != s->conns.end()) close = it->second;
        }
        if (close) close();
      };
      if (!admitConnection(*budget, port_, remote, displace, place)) {
        boost::system::error_code ignored;
        sock.close(ignored);
        continue;
      }
    }
    if (tls) {
      auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), tls->ctx);
      // Cancels the connection's context at once on the calling thread, but closes the socket on
      // its strand, where the connection uses it. Only the TCP layer is closed, without a TLS
      // goodbye, so the closer never waits for the peer.
      closer = [stream, connCtx] {
        connCtx.close();
        asio::post(stream->get_executor(), [stream] {
          boost::system::error_code ignored;
          stream->next_layer().close(ignored);
        });
      };
      {
        std::lock_guard g(st->mu);
        // Registered before the coroutine starts, so that close() and displace can find the
        // connection from its first step.
        st->conns.emplace(id, closer);
        if (place) st->places.emplace(id, place);
      }
      asio::co_spawn(connEx, serveHTTP1(st, stream, remote, connCtx, id), asio::detached);
    } else {
      auto stream = std::make_shared<tcp::socket>(std::move(sock));
      // Works like the TLS closer, and its copy of `stream` likewise keeps the socket alive until
      // the posted close has run.
      closer = [stream, connCtx] {
        connCtx.close();
        asio::post(stream->get_executor(), [stream] {
          boost::system::error_code ignored;
          stream->close(ignored);
        });
      };
      {
        std::lock_guard g(st->mu);
        st->conns.emplace(id, closer);
        if (place) st->places.emplace(id, place);
      }
      asio::co_spawn(connEx, serveHTTP1(st, stream, remote, connCtx, id), asio::detached);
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
  // The request gets a context of its own, closed either by the connection's signal through `link`
  // or by the service through `cancel`. Cancelling one request this way leaves the connection's
  // signal open.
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
      // The exception is kept and thrown again at the end, so that the entry is left and the link
      // removed on failure too.
      failure = std::current_exception();
    }
    // Puts the connection's signal back, because `ctx` is closed just below and the caller still
    // holds the request.
    req.cancelled = parent;
    entry.leave();
  }
  ctx.close();
  // Without this, each request on a long-lived connection would leave another callback on its
  // signal.
  parent.cancelOnClose(link);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

httpHandler registerRequests(std::shared_ptr<serviceTasks> tasks, httpHandler inner) {
  // The lambda is no coroutine itself: it passes copies of tasks and inner into serveRegistered's
  // frame, so they outlast the lambda. The request and response are references and must live until
  // the handler ends.
  return [tasks, inner](httpRequest& req, httpResponse& res) { return serveRegistered(tasks, inner, req, res); };
}

awaitable<error> serveHTTP(std::shared_ptr<serviceTasks> tasks, std::shared_ptr<httpServer> server,
                           std::function<awaitable<error>()> run) {
  // Wraps whatever handler is set now. One set later replaces the wrapper and its requests go
  // unregistered, and a second call on the same server would register each request twice.
  server->setHandler(registerRequests(tasks, server->handler()));
  const cancelFunc cancel = [server] { server->close(); };
  serviceEntry entry = co_await asyncEnter(tasks, cancel);
  // If the service no longer accepts work, the server is not run at all and this counts as an
  // orderly end.
  if (!entry.accepted) co_return error{};
  error err = co_await run();
  entry.leave();
  // A closed server is the expected result of a cancel, so only other errors reach the caller.
  if (err == httpServer::closedServer()) co_return error{};
  co_return err;
}

}  // namespace qv
