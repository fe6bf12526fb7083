/*
 * Drives TLS and HTTP/2 connections for tests over a blocking socket. A TLS connection starts as a
 * plain TCP one, is switched to blocking I/O with socket time-outs and then does the handshake.
 * The HTTP/2 client feeds what it reads to an nghttp2 session and writes out what that session
 * produces; the session's callbacks find the shared connection state through the user pointer and
 * fill in the replies. An exchange submits its requests first, then alternates between flushing
 * and reading until the count of pending streams reaches zero. Separate helpers build and split
 * raw frames without any session.
 */
#include "support/http2_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace qv::testing {

namespace {

// ERR_get_error removes the entry it returns from OpenSSL's per-thread queue, so a second call for
// the same failure would not give the same text.
std::string sslFailure() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

}  // namespace

// Members are destroyed in reverse order: the SSL object goes first, then its context, and the
// socket is closed last, so the descriptor stays open for as long as the SSL object refers to it.
struct tlsClient::state {
  tcpClient tcp;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
};

// The special members are defined here because unique_ptr needs the complete state type to destroy
// it, and the header only declares that type.
tlsClient::tlsClient() = default;
tlsClient::~tlsClient() = default;
tlsClient::tlsClient(tlsClient&&) noexcept = default;
tlsClient& tlsClient::operator=(tlsClient&&) noexcept = default;

// The time-out bounds the TCP connect and then applies anew to each blocking socket read or write,
// so the handshake as a whole can last longer than one time-out. On an early return the local
// client closes the socket and frees the TLS objects.
result<tlsClient> tlsClient::connect(int port, std::string_view alpn, milliseconds timeout) {
  // A write to a connection the server has ended must fail, not end the test.
  static const bool noSigpipe = (::signal(SIGPIPE, SIG_IGN), true);
  (void)noSigpipe;
  auto tcp = tcpClient::connect(port, timeout);
  if (!tcp) return fail(tcp.error());
  tlsClient c;
  c.st_ = std::make_unique<state>();
  c.st_->tcp = std::move(*tcp);
  // Blocking I/O with socket time-outs keeps the TLS side simple.
  const int fd = c.st_->tcp.fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Splits the milliseconds into whole seconds and microseconds: 1500 ms becomes 1 s and 500000
  // us. To these socket options a value of zero means no time-out at all.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Sends small writes at once instead of holding them back until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c.st_->ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!c.st_->ctx) return fail(errorf("tls: {}", sslFailure()));
  // A server that drops the connection without close_notify has still ended it.
  SSL_CTX_set_options(c.st_->ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Unlike most OpenSSL calls, this one returns 0 on success, hence the comparison with != 0.
  if (!alpn.empty() && SSL_CTX_set_alpn_protos(c.st_->ctx.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                                               static_cast<unsigned>(alpn.size())) != 0) {
    return fail(errorf("tls alpn: {}", sslFailure()));
  }
  c.st_->ssl.reset(SSL_new(c.st_->ctx.get()));
  // SSL_set_fd does not take over the descriptor: freeing the SSL object leaves it open, and the
  // TCP client remains the one that closes it.
  SSL_set_fd(c.st_->ssl.get(), fd);
  SSL_set_tlsext_host_name(c.st_->ssl.get(), "localhost");
  if (SSL_connect(c.st_->ssl.get()) != 1) return fail(errorf("tls handshake: {}", sslFailure()));
  return c;
}

// When no protocol was agreed the length is 0, which gives the empty string. The bytes belong to
// the SSL object, so they are copied out.
std::string tlsClient::protocol() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(st_->ssl.get(), &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Loops until everything is handed to OpenSSL, advancing by what each call took. Empty data
// returns success without calling SSL_write.
error tlsClient::write(std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(st_->ssl.get(), data.data(), static_cast<int>(data.size()));
    if (n <= 0) return errorf("tls write: {} ({})", sslFailure(), std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Returns up to 16384 bytes of decrypted data. Since SSL_read never yields a successful empty
// read, an empty string is free to mean the end of the connection.
result<std::string> tlsClient::readSome() {
  char buf[16384];
  const int n = SSL_read(st_->ssl.get(), buf, sizeof buf);
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  const int err = SSL_get_error(st_->ssl.get(), n);
  if (err == SSL_ERROR_ZERO_RETURN) return std::string();
  if (err == SSL_ERROR_SYSCALL && (errno == 0 || errno == ECONNRESET || errno == EPIPE)) return std::string();
  if (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) return fail(error("tls read: time-out"));
  return fail(errorf("tls read: {}", sslFailure()));
}

// Closes only the socket, so the peer gets no close_notify. The check covers an object that was
// default constructed or moved from, which has no state.
void tlsClient::close() {
  if (st_) st_->tcp.close();
}

// The session keeps a raw pointer to this object for its callbacks, so it lives on the heap and
// its address must not change. The reply pointers and the request list refer to data of the
// exchange in progress. An entry in the open map stands for a stream that has not ended, and
// pending counts those still awaited.
struct h2Client::state {
  tlsClient tls;
  std::unique_ptr<nghttp2_session, decltype(&nghttp2_session_del)> session{nullptr, nghttp2_session_del};
  std::map<std::int32_t, h2Reply*> open;
  const std::vector<h2Request>* requests = nullptr;
  std::map<std::int32_t, std::pair<std::size_t, std::size_t>> bodies;  // stream: request index, offset
  std::size_t pending = 0;
  bool goneAway = false;
};

namespace {

h2Client::state& stateOf(void* user) { return *static_cast<h2Client::state*>(user); }

// Runs for each decoded field. The :status pseudo-header becomes the number and the rest go into
// the map, where a repeated name keeps its last value. Fields of a stream that is not being
// tracked are ignored.
int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLen,
             const std::uint8_t* value, std::size_t valueLen, std::uint8_t, void* user) {
  auto& st = stateOf(user);
  const auto it = st.open.find(frame->hd.stream_id);
  if (it == st.open.end()) return 0;
  const std::string n(reinterpret_cast<const char*>(name), nameLen);
  const std::string v(reinterpret_cast<const char*>(value), valueLen);
  if (n == ":status") {
    it->second->status = std::stoi(v);
  } else {
    it->second->headers[n] = v;
  }
  return 0;
}

int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* user) {
  auto& st = stateOf(user);
  const auto it = st.open.find(id);
  if (it != st.open.end()) it->second->body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// The one place where a stream counts as finished, whether it was answered or reset; the code is 0
// for a normal end. The reply is filled in before the erase, which invalidates the iterator. Only
// tracked streams lower pending, so the count cannot drop twice for one stream.
int onClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
  auto& st = stateOf(user);
  const auto it = st.open.find(id);
  if (it == st.open.end()) return 0;
  it->second->ended = true;
  it->second->reset = code;
  st.open.erase(it);
  st.bodies.erase(id);
  --st.pending;
  return 0;
}

int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_GOAWAY) stateOf(user).goneAway = true;
  return 0;
}

// nghttp2 calls this while it builds DATA frames, with length as the most it can take now. A body
// of 20000 bytes with a length of 16384 goes out as 16384 and then 3616 bytes; the second call
// brings the offset to 20000 and sets the EOF flag, which ends the request.
ssize_t readBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                 nghttp2_data_source*, void* user) {
  auto& st = stateOf(user);
  auto& [index, offset] = st.bodies.at(id);
  const std::string& body = (*st.requests)[index].body;
  const std::size_t n = std::min(length, body.size() - offset);
  std::memcpy(buf, body.data() + offset, n);
  offset += n;
  if (offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Each block from nghttp2 is valid only until the next mem_send call, so it is written out
// completely before the loop asks for more. Zero means that nothing can be sent now, which
// includes body data held back by flow control.
error flush(h2Client::state& st) {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(st.session.get(), &data);
    if (n < 0) return errorf("h2: {}", nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) return {};
    if (error e = st.tls.write(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) {
      return e;
    }
  }
}

}  // namespace

h2Client::h2Client(std::unique_ptr<state> st) : st_(std::move(st)) {}
h2Client::~h2Client() = default;

bool h2Client::goneAway() const { return st_->goneAway; }

result<std::unique_ptr<h2Client>> h2Client::connect(int port, milliseconds timeout) {
  auto tls = tlsClient::connect(port, alpnH2, timeout);
  if (!tls) return fail(tls.error());
  // ALPN may end with no protocol or another one, and the session below would then speak HTTP/2 to
  // a server that does not expect it.
  if (tls->protocol() != "h2") return fail(errorf("the server chose \"{}\", not h2", tls->protocol()));
  auto st = std::make_unique<state>();
  st->tls = std::move(*tls);
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Tests send header blocks far beyond the library's 64 KiB default.
  nghttp2_option_set_max_send_header_block_length(opt, 16 << 20);
  nghttp2_session* raw = nullptr;
  // The session copies the callbacks and options, so both are freed right after, before the result
  // is checked, and a failure leaks neither. The state pointer stays good when the unique_ptr
  // moves, because the object itself does not.
  const int rv = nghttp2_session_client_new2(&raw, cb, st.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return fail(errorf("h2: {}", nghttp2_strerror(rv)));
  st->session.reset(raw);
  // This only queues the SETTINGS frame. It leaves with the first flush of an exchange, after the
  // connection preface that nghttp2 adds itself.
  nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, nullptr, 0);
  return std::unique_ptr<h2Client>(new h2Client(std::move(st)));
}

result<std::vector<h2Reply>> h2Client::exchange(const std::vector<h2Request>& requests) {
  state& st = *st_;
  // Sized once and never grown, because the open map holds pointers to the elements.
  std::vector<h2Reply> replies(requests.size());
  st.requests = &requests;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const h2Request& r = requests[i];
    // HTTP/2 requires the pseudo-headers to come before the ordinary fields, so the caller's
    // headers are appended after them.
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", r.method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", r.path}};
    fields.insert(fields.end(), r.headers.begin(), r.headers.end());
    std::vector<nghttp2_nv> nva;
    // Iterates by reference so that the entries point into fields and not into a copy. Without the
    // no-copy flags nghttp2 copies names and values on submission, so fields may go away at the
    // end of this pass.
    for (auto& [n, v] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // With a null provider the HEADERS frame itself ends the stream; otherwise the body follows
    // through readBody.
    nghttp2_data_provider provider{};
    provider.read_callback = readBody;
    const std::int32_t id = nghttp2_submit_request(st.session.get(), nullptr, nva.data(), nva.size(),
                                                   r.body.empty() ? nullptr : &provider, nullptr);
    if (id < 0) return fail(errorf("h2 submit: {}", nghttp2_strerror(id)));
    // Submitting only queues the request. No callback for this stream can run before the first
    // flush, so registering it here is early enough.
    st.open[id] = &replies[i];
    st.bodies[id] = {i, 0};
    ++st.pending;
  }
  while (st.pending > 0) {
    if (error e = flush(st)) return fail(e);
    // Sending can itself close the last stream, when the response was complete before the request
    // body was. Reading again would then wait for data that need not come.
    if (st.pending == 0) break;
    auto in = st.tls.readSome();
    if (!in) return fail(in.error());
    if (in->empty()) return fail(errorf("the connection ended with {} streams open", st.pending));
    const ssize_t n =
        nghttp2_session_mem_recv(st.session.get(), reinterpret_cast<const std::uint8_t*>(in->data()), in->size());
    if (n < 0) return fail(errorf("h2: {}", nghttp2_strerror(static_cast<int>(n))));
  }
  // Sends what the last read left queued, such as acknowledgements. With no requests the loop is
  // skipped and this still sends the preface and SETTINGS.
  if (error e = flush(st)) return fail(e);
  st.open.clear();
  return replies;
}

// The connection lasts only for this call and is dropped when the client goes out of scope.
result<std::vector<h2Reply>> h2Exchange(int port, const std::vector<h2Request>& requests, milliseconds timeout) {
  auto c = h2Client::connect(port, timeout);
  if (!c) return fail(c.error());
  return (*c)->exchange(requests);
}

// Writes the nine-byte header, then the payload. The length takes three big-endian bytes, so 300
// becomes 00 01 2c. The top bit of the stream word is reserved and masked to zero. Type, flags and
// stream are not checked against each other, so invalid combinations can be built.
std::string h2Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  const auto len = static_cast<std::uint32_t>(payload.size());
  f.push_back(static_cast<char>(len >> 16));
  f.push_back(static_cast<char>(len >> 8));
  f.push_back(static_cast<char>(len));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>((stream >> shift) & (shift == 24 ? 0x7f : 0xff)));
  f.append(payload);
  return f;
}

// A frame is taken only once its header and payload are both there; the rest stays in the buffer
// for a later call. With 20 bytes whose first frame has a 4-byte payload, 13 are taken and 7
// remain, too few for another header.
std::vector<h2RawFrame> takeFrames(std::string& buffer) {
  std::vector<h2RawFrame> out;
  std::size_t at = 0;
  // The cast to an unsigned byte keeps values from 0x80 up from being sign-extended in the shifts
  // below.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[at + i]); };
  while (buffer.size() - at >= 9) {
    const std::size_t len = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    if (buffer.size() - at < 9 + len) break;
    h2RawFrame f;
    f.type = byte(3);
    f.flags = byte(4);
    f.stream = ((std::uint32_t{byte(5)} & 0x7f) << 24) | (std::uint32_t{byte(6)} << 16) |
               (std::uint32_t{byte(7)} << 8) | byte(8);
    f.payload = buffer.substr(at + 9, len);
    out.push_back(std::move(f));
    at += 9 + len;
  }
  buffer.erase(0, at);
  return out;
}

std::string h2RootRequestBlock(bool post) {
  // Indexed fields of the static table: :method GET (2) or POST (3),
  // :scheme https (7), :path / (4); then :authority (1) as a literal "x".
  std::string block;
  // The high bit marks an indexed field and the other seven bits hold the index: 0x80 + 3 gives
  // 0x83 for POST.
  block.push_back(static_cast<char>(post ? 0x83 : 0x82));
  block.push_back(static_cast<char>(0x87));
  block.push_back(static_cast<char>(0x84));
  // The first byte is a literal that is not added to the dynamic table, with name index 1; the
  // second is a length of one without Huffman coding; then comes the value.
  block.append("\x01\x01x", 3);
  return block;
}

}  // namespace qv::testing
