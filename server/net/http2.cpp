#include "net/http2.hpp"

#include "net/await.hpp"
#include "net/http_parser.hpp"
#include "task/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

namespace qv {

namespace asio = boost::asio;
namespace beasthttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr unsigned char alpnOffer[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  unsigned char* chosen = nullptr;
  // The server's order decides: h2 whenever the client offers it.
  if (SSL_select_next_proto(&chosen, outlen, alpnOffer, sizeof alpnOffer, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void offerHTTP2(SSL_CTX* ctx) { SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr); }

bool negotiatedHTTP2(const SSL* ssl) {
  const unsigned char* proto = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &len);
  return len == 2 && std::memcmp(proto, "h2", 2) == 0;
}

namespace {

std::string lowerName(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string httpDateNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// Header fields that belong to one HTTP/1.1 connection and have no place in
// an HTTP/2 answer.
bool connectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

struct h2Stream {
  explicit h2Stream(std::shared_ptr<bodyMemory> m) : memory(std::move(m)) {}
  h2Stream(const h2Stream&) = delete;
  h2Stream& operator=(const h2Stream&) = delete;
  ~h2Stream() { dropBody(); }

  std::int32_t id = 0;
  httpRequest req;
  httpResponse res;
  std::vector<std::string> cookies;
  std::string authority;
  bool hasHost = false;
  std::size_t headerBytes = 0;
  std::optional<std::uint64_t> declared;  // content-length, when sent
  // Body bytes still counted against the connection's window: those that came
  // before the route read the body.
  std::size_t heldBody = 0;
  // A request refused without reaching the handler (431, 413).
  int refusal = 0;
  bool head = false;
  bool headersDone = false;  // the request's header block has arrived
  bool requestDone = false;  // its END_STREAM has arrived
  bool dispatched = false;   // handed to the handler or refused
  bool answered = false;     // the answer is complete
  bool closed = false;
  std::size_t sent = 0;  // body bytes given to the session
  signal ctx;            // the request's context

  // The body, read once the route asks (readStreamBody).
  std::shared_ptr<bodyMemory> memory;
  std::size_t held = 0;  // bytes of `memory` taken for req.body
  bool reading = false;  // the route reads: its window is open
  std::size_t limit = maxRequestBody;
  std::optional<error> bodyOutcome;  // the read's end, once known
  std::chrono::steady_clock::time_point lastProgress{};
  asio::steady_timer* wake = nullptr;  // the waiting reader's timer

  // Room in req.body for `needed` bytes, growing by doubling and taken from
  // the bound as it grows.
  bool reserve(std::size_t needed) {
    std::string& out = req.body;
    if (needed <= out.capacity() && needed <= held) return true;
    std::size_t most = limit;
    if (declared && *declared < most) most = static_cast<std::size_t>(*declared);
    const std::size_t grown = std::max(needed, std::min(most, std::max({2 * out.capacity(), std::size_t{4096}})));
    if (grown > held) {
      if (!memory->take(grown - held)) return false;
      held = grown;
    }
    out.reserve(grown);
    return true;
  }
  void dropBody() {
    req.body.clear();
    req.body.shrink_to_fit();
    if (memory) memory->give(held);
    held = 0;
  }
  void notifyReader() {
    if (wake) wake->cancel();
  }
};

struct h2Conn : std::enable_shared_from_this<h2Conn> {
  h2Conn(std::shared_ptr<tlsTCPStream> s, http2Peer p)
      : stream(std::move(s)),
        peer(std::move(p)),
        wake(stream->get_executor()),
        settled(stream->get_executor()),
        headerTimer(stream->get_executor()) {}

  std::shared_ptr<tlsTCPStream> stream;
  http2Peer peer;
  std::map<std::int32_t, std::shared_ptr<h2Stream>> streams;
  // Streams whose request header has arrived and that have not ended: while
  // there is none, the header time-out runs.
  int active = 0;
  int handlers = 0;
  bool writing = false;  // the writer task runs
  bool closing = false;
  std::uint64_t timerGeneration = 0;
  asio::steady_timer wake;     // the writer waits on it for output
  asio::steady_timer settled;  // the end waits on it for handlers and the writer
  asio::steady_timer headerTimer;
  // Last, so that it goes first: deleting the session must find the rest whole.
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session{nullptr, nghttp2_session_del};

  void notifyWriter() { wake.cancel(); }
  void notifySettled() { settled.cancel(); }

  void closeSocket() {
    closing = true;
    boost::system::error_code ignored;
    stream->next_layer().close(ignored);
    notifyWriter();
  }

  // With no request under way, the next one must start within the time-out.
  void armHeaderTimer() { armHeaderTimer(std::chrono::steady_clock::now() + peer.headerTimeout); }
  void armHeaderTimer(std::chrono::steady_clock::time_point deadline) {
    const std::uint64_t gen = ++timerGeneration;
    headerTimer.expires_at(deadline);
    headerTimer.async_wait([self = weak_from_this(), gen](const boost::system::error_code& ec) {
      const auto c = self.lock();
      if (ec || !c || gen != c->timerGeneration || c->closing || c->active > 0) return;
      c->closeSocket();
    });
  }
  void disarmHeaderTimer() {
    ++timerGeneration;
    headerTimer.cancel();
  }

  std::shared_ptr<h2Stream> find(std::int32_t id) {
    const auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void giveBack(std::size_t n) {
    if (n > 0) nghttp2_session_consume_connection(session.get(), n);
  }
};

h2Conn& connOf(void* user) { return *static_cast<h2Conn*>(user); }

ssize_t readBody(nghttp2_session* session, std::int32_t streamID, std::uint8_t* buf, std::size_t length,
                 std::uint32_t* flags, nghttp2_data_source*, void*) {
  auto* s = static_cast<h2Stream*>(nghttp2_session_get_stream_user_data(session, streamID));
  if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t n = s->res.copyContent(s->sent, reinterpret_cast<char*>(buf), length);
  s->sent += n;
  if (s->sent == s->res.contentSize()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Hands the answer to the session: the same header fields as over HTTP/1.1,
// names in lower case, with the length of the body.
void submitAnswer(h2Conn& c, h2Stream& s) {
  const httpResponse& res = s.res;
  const bool noBody = res.status < 200 || res.status == 204 || res.status == 304;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(res.status));
  bool hasDate = false;
  for (const auto& h : res.headers) {
    std::string name = lowerName(h.name);
    if (connectionSpecific(name) || name == "content-length") continue;
    hasDate = hasDate || name == "date";
    fields.emplace_back(std::move(name), h.value);
  }
  if (!hasDate) fields.emplace_back("date", httpDateNow());
  if (!noBody) fields.emplace_back("content-length", std::to_string(res.contentSize()));
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                   name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = readBody;
  const bool withData = !noBody && !s.head && res.contentSize() > 0;
  nghttp2_submit_response(c.session.get(), s.id, nva.data(), nva.size(), withData ? &provider : nullptr);
  c.notifyWriter();
}

void refuse(h2Conn& c, h2Stream& s) {
  s.dispatched = true;
  const httpRefusal r = headerRefusal(s.refusal == 413 ? beasthttp::error::body_limit : beasthttp::error::header_limit);
  s.res = httpResponse{};
  writePlainError(s.res, r.status, r.text);
  s.head = false;
  submitAnswer(c, s);
}

const error& streamGone() {
  static const error e("http: reading the request body: the stream ended");
  return e;
}

// Reads the stream's body for its route: the declared length and what came
// already are judged first; then the stream's window opens and the reader
// waits for the END_STREAM, a refusal by the limit or the bound, the
// stream's end, or a pause longer than the header time-out.
awaitable<error> readStreamBody(h2Conn* c, h2Stream* s, std::size_t limit) {
  co_await asio::dispatch(c->stream->get_executor(), asio::use_awaitable);
  if (s->bodyOutcome) co_return *s->bodyOutcome;
  const auto finish = [&](error e) {
    s->reading = false;
    if (e) {
      c->giveBack(s->heldBody);
      s->heldBody = 0;
      s->dropBody();
    }
    s->bodyOutcome = e;
    return e;
  };
  limit = std::min(limit, maxRequestBody);
  s->limit = limit;
  if (s->req.body.size() > limit || (s->declared && *s->declared > limit)) co_return finish(requestBodyTooLarge());
  if (s->requestDone) co_return finish(error{});
  if (s->closed || c->closing) co_return finish(streamGone());
  if (s->declared && *s->declared - s->req.body.size() > s->memory->left()) co_return finish(requestBodiesBusy());
  s->reading = true;
  // What came before is now the route's: its bytes leave the connection's
  // window, and the stream's window opens.
  nghttp2_session_consume_stream(c->session.get(), s->id, s->heldBody);
  c->giveBack(s->heldBody);
  s->heldBody = 0;
  nghttp2_session_set_local_window_size(c->session.get(), NGHTTP2_FLAG_NONE, s->id, http2StreamWindow);
  c->notifyWriter();
  asio::steady_timer wake(c->stream->get_executor());
  s->wake = &wake;
  s->lastProgress = std::chrono::steady_clock::now();
  error outcome;
  for (;;) {
    if (s->bodyOutcome) {
      outcome = *s->bodyOutcome;
      break;
    }
    if (s->requestDone) break;
    if (s->closed || c->closing) {
      outcome = streamGone();
      break;
    }
    const auto deadline = s->lastProgress + c->peer.headerTimeout;
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome = error("http: reading the request body: no progress");
      break;
    }
    boost::system::error_code ignored;
    wake.expires_at(deadline);
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  s->wake = nullptr;
  co_return finish(outcome);
}

awaitable<void> runHandler(std::shared_ptr<h2Conn> c, std::shared_ptr<h2Stream> s) {
  try {
    if (c->peer.handler) {
      co_await c->peer.handler(s->req, s->res);
    } else {
      writeNotFound(s->res);
    }
  } catch (const std::exception& e) {
    logf("http: panic serving {}: {}", c->peer.remote.string(), e.what());
    s->res = httpResponse{};
    writePlainError(s->res, 500, "Internal Server Error");
  }
  s->ctx.close();
  s->req.bodyReader = nullptr;
  --c->handlers;
  if (!s->closed && !c->closing) submitAnswer(*c, *s);
  c->notifySettled();
}

void dispatch(h2Conn& c, const std::shared_ptr<h2Stream>& s) {
  if (s->dispatched) return;
  if (s->refusal != 0) {
    refuse(c, *s);
    return;
  }
  s->dispatched = true;
  httpRequest& req = s->req;
  if (!s->hasHost && !s->authority.empty()) req.headers.insert(req.headers.begin(), {"Host", s->authority});
  if (!s->cookies.empty()) {
    // HTTP/2 may split the cookie field; handlers see it whole, as over HTTP/1.1.
    std::string joined;
    for (const auto& part : s->cookies) {
      if (!joined.empty()) joined += "; ";
      joined += part;
    }
    req.headers.push_back({"Cookie", std::move(joined)});
  }
  req.version = 20;
  req.remote = c.peer.remote;
  req.tls = true;
  req.cancelled = s->ctx;
  // The handler runs while the connection waits for it, so the connection
  // and the stream outlive every read.
  req.bodyReader = [conn = &c, stream = s.get()](httpRequest&, std::size_t limit) {
    return readStreamBody(conn, stream, limit);
  };
  s->head = req.method == "HEAD";
  if (c.peer.proven) c.peer.proven();
  ++c.handlers;
  asio::co_spawn(c.stream->get_executor(), runHandler(c.shared_from_this(), s), asio::detached);
}

int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  h2Conn& c = connOf(user);
  auto s = std::make_shared<h2Stream>(c.peer.bodies);
  s->id = frame->hd.stream_id;
  c.streams[s->id] = s;
  nghttp2_session_set_stream_user_data(session, s->id, s.get());
  return 0;
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* nameData, std::size_t nameLen,
             const std::uint8_t* valueData, std::size_t valueLen, std::uint8_t, void* user) {
  h2Conn& c = connOf(user);
  const auto s = c.find(frame->hd.stream_id);
  // Trailers carry nothing the handlers read.
  if (!s || s->headersDone) return 0;
  const std::string_view name(reinterpret_cast<const char*>(nameData), nameLen);
  const std::string_view value(reinterpret_cast<const char*>(valueData), valueLen);
  // The limits of the HTTP/1.1 request header, counted as its text would be.
  s->headerBytes += nameLen + valueLen + 4;
  if (nameLen > maxHeaderField || valueLen > maxHeaderField || s->headerBytes > maxRequestHeader) {
    s->refusal = 431;
  }
  if (s->refusal != 0) return 0;
  if (name == ":method") {
    s->req.method = std::string(value);
  } else if (name == ":path") {
    s->req.target = std::string(value);
  } else if (name == ":authority") {
    s->authority = std::string(value);
  } else if (name.starts_with(':')) {
    return 0;
  } else if (name == "cookie") {
    s->cookies.emplace_back(value);
  } else {
    if (name == "content-length") {
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // A declared length over the limit is refused with the header.
      if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > maxRequestBody)) {
        s->refusal = 413;
        return 0;
      }
      if (ec == std::errc()) s->declared = n;
    }
    if (name == "host") s->hasHost = true;
    s->req.headers.push_back({std::string(name), std::string(value)});
  }
  return 0;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  h2Conn& c = connOf(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  const auto s = c.find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->headersDone) {
    s->headersDone = true;
    if (c.active++ == 0) c.disarmHeaderTimer();
    // The route runs with the header, as over HTTP/1.1; it reads the body
    // when it wants it, up to its own limit.
    dispatch(c, s);
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    s->requestDone = true;
    s->notifyReader();
  }
  return 0;
}

int onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t streamID, const std::uint8_t* data,
                std::size_t len, void* user) {
  h2Conn& c = connOf(user);
  const auto s = c.find(streamID);
  // Bytes nobody will read: refused, answered, or the read already ended.
  if (!s || s->refusal != 0 || s->answered || s->bodyOutcome) {
    c.giveBack(len);
    return 0;
  }
  s->lastProgress = std::chrono::steady_clock::now();
  const std::size_t total = s->req.body.size() + len;
  error failed;
  if (total > s->limit) {
    failed = requestBodyTooLarge();
  } else if (!s->reserve(total)) {
    failed = requestBodiesBusy();
  }
  if (failed) {
    s->bodyOutcome = failed;
    c.giveBack(len + s->heldBody);
    s->heldBody = 0;
    s->dropBody();
    s->notifyReader();
    return 0;
  }
  s->req.body.append(reinterpret_cast<const char*>(data), len);
  if (s->reading) {
    // The route takes the bytes: the windows reopen as they arrive, the body
    // bound and the route's limit decide how far.
    nghttp2_session_consume_stream(session, streamID, len);
    c.giveBack(len);
    s->notifyReader();
  } else {
    s->heldBody += len;
  }
  return 0;
}

int onStreamClose(nghttp2_session*, std::int32_t streamID, std::uint32_t, void* user) {
  h2Conn& c = connOf(user);
  const auto s = c.find(streamID);
  if (!s) return 0;
  s->closed = true;
  c.giveBack(s->heldBody);
  s->heldBody = 0;
  // A stream reset by the client cancels its request.
  s->ctx.close();
  s->notifyReader();
  if (s->headersDone && --c.active == 0 && !c.closing) c.armHeaderTimer();
  c.streams.erase(streamID);
  return 0;
}

int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  h2Conn& c = connOf(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  const auto s = c.find(frame->hd.stream_id);
  if (!s) return 0;
  s->answered = true;
  // An answered request whose body is still coming (refused, or a route that
  // did not read it all): the answer is complete, so the client is told to
  // stop sending.
  if (!s->requestDone) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

struct sessionCallbacks {
  nghttp2_session_callbacks* cb = nullptr;
  sessionCallbacks() {
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, onFrameSend);
  }
  ~sessionCallbacks() { nghttp2_session_callbacks_del(cb); }
};

struct sessionOptions {
  nghttp2_option* opt = nullptr;
  sessionOptions() {
    nghttp2_option_new(&opt);
    // Request bodies are given back to the connection's window only once
    // their stream ends (see http2ConnectionWindow).
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_option_set_no_closed_streams(opt, 1);
    // A header block may take the HTTP/1.1 header's size (and some HPACK
    // overhead) in 16 KiB frames; the refusal with 431 comes from onHeader.
    nghttp2_option_set_max_continuations(opt, maxRequestHeader / 16384 + 16);
  }
  ~sessionOptions() { nghttp2_option_del(opt); }
};

// Writes what the session has to send, in batches, until the connection
// closes or the session has nothing left to do.
awaitable<void> writeLoop(std::shared_ptr<h2Conn> c) {
  std::string out;
  while (!c->closing) {
    out.clear();
    while (out.size() < (64 << 10)) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c->session.get(), &data);
      if (n < 0) {
        c->closeSocket();
        break;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (c->closing) break;
    if (!out.empty()) {
      boost::system::error_code ec;
      co_await asio::async_write(*c->stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) c->closeSocket();
      continue;
    }
    if (nghttp2_session_want_read(c->session.get()) == 0 && nghttp2_session_want_write(c->session.get()) == 0) {
      // Both sides said goodbye (GOAWAY) and every stream has ended.
      c->closeSocket();
      break;
    }
    boost::system::error_code ignored;
    c->wake.expires_at(asio::steady_timer::time_point::max());
    co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  c->writing = false;
  c->notifySettled();
}

}  // namespace

awaitable<void> serveHTTP2(std::shared_ptr<tlsTCPStream> stream, http2Peer peer) {
  static const sessionCallbacks callbacks;
  static const sessionOptions options;
  auto c = std::make_shared<h2Conn>(std::move(stream), std::move(peer));
  // Frames go out as soon as they are ready: small frames (window updates,
  // the next DATA after a window opened) held back by Nagle's algorithm
  // against the peer's delayed acknowledgement would stall every exchange.
  boost::system::error_code ignored;
  c->stream->next_layer().set_option(tcp::no_delay(true), ignored);
  nghttp2_session* raw = nullptr;
  if (nghttp2_session_server_new2(&raw, callbacks.cb, c.get(), options.opt) != 0) co_return;
  c->session.reset(raw);
  if (!c->peer.bodies) c->peer.bodies = processBodyMemory();
  // Streams start with a closed window: no body arrives before its route
  // asks for it.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, http2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0},
  };
  nghttp2_submit_settings(c->session.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(c->session.get(), NGHTTP2_FLAG_NONE, 0, http2ConnectionWindow);
  c->armHeaderTimer(c->peer.firstDeadline);

  c->writing = true;
  asio::co_spawn(c->stream->get_executor(), writeLoop(c), asio::detached);

  std::array<std::uint8_t, 16384> buf;
  while (!c->closing && !c->peer.connCtx.closed()) {
    boost::system::error_code ec;
    const std::size_t n =
        co_await c->stream->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || c->closing) break;
    // A malformed preface or frame, a flood or any other protocol failure
    // ends this connection; its frames are not worth waiting for.
    if (nghttp2_session_mem_recv(c->session.get(), buf.data(), n) < 0) break;
    c->notifyWriter();
  }

  // The end: the socket goes, every request still under way is cancelled, and
  // the connection waits for its handlers and writer before it returns.
  c->disarmHeaderTimer();
  c->closeSocket();
  for (auto& [id, s] : c->streams) {
    s->ctx.close();
    s->notifyReader();
  }
  while (c->handlers > 0 || c->writing) {
    boost::system::error_code ignored;
    c->settled.expires_at(asio::steady_timer::time_point::max());
    co_await c->settled.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace qv
