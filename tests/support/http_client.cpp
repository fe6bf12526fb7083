/*
 * Performs one HTTP/1.1 exchange per connection and parses the answer. The request helpers funnel
 * into a single function that connects, sends the text over plain TCP or TLS, reads until the
 * stream ends and hands the raw bytes to the parser. The end of the stream marks the end of the
 * response, which is why built requests ask for "Connection: close"; a caller that passes its own
 * text needs a server that closes as well.
 */
#include "support/http_client.hpp"

#include "task/text.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace qv::testing {

namespace {

// The parameter is unsigned char because tolower is undefined for negative values other than EOF,
// which a plain char can hold.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A POST states its length even when the body is empty, so the server sees "Content-Length: 0";
// other methods carry the header only with a body.
std::string requestText(std::string_view method, std::string_view target, int port, std::string_view body) {
  std::string r = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  if (!body.empty() || method == "POST") r += fmt::format("Content-Length: {}\r\n", body.size());
  r += "\r\n";
  r += body;
  return r;
}

std::string sslError() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return buf;
}

// Takes over an already connected socket and leaves it blocking, with the time-out applied to each
// socket operation. The TLS objects are freed on return, while the descriptor stays with the
// caller's client.
result<std::string> exchangeTLS(tcpClient& c, const std::string& request, milliseconds timeout) {
  // Blocking I/O with socket time-outs keeps the TLS side simple.
  const int fd = c.fd();
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return fail(errorf("tls: {}", sslError()));
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  SSL_set_tlsext_host_name(ssl.get(), "localhost");
  if (SSL_connect(ssl.get()) != 1) return fail(errorf("tls handshake: {}", sslError()));
  // On a blocking socket, without partial-write mode, SSL_write returns success only after the
  // whole request is written, so no loop is needed.
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    return fail(errorf("tls write: {}", sslError()));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    const int err = SSL_get_error(ssl.get(), n);
    if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) break;  // closed, with or without notify
    return fail(errorf("tls read: {}", sslError()));
  }
  return out;
}

}  // namespace

// Splits at the first empty line. Header names are lowered for lookup, and a repeated name keeps
// its last value. The body is kept as it was sent, so chunked framing is not removed.
result<httpReply> parseHTTPReply(const std::string& raw) {
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return fail(errorf("incomplete response: {}", quote(raw.substr(0, 200))));
  httpReply r;
  std::string_view head(raw.data(), headEnd);
  auto lineEnd = head.find("\r\n");
  const std::string_view status = head.substr(0, lineEnd);
  // Twelve characters are the least that hold a code: in "HTTP/1.1 200" the version and space fill
  // positions 0 to 8 and the code 9 to 11.
  if (status.size() < 12 || !status.starts_with("HTTP/1.")) return fail(errorf("bad status line {}", quote(status)));
  r.status = std::stoi(std::string(status.substr(9, 3)));
  // Each pass drops the previous line and its CRLF. The last line has no CRLF after it, so lineEnd
  // becomes npos and the loop stops once that line is handled. A line without a colon is skipped.
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers[lower(std::string(line.substr(0, colon)))] = std::string(value);
  }
  r.body = raw.substr(headEnd + 4);
  // Cuts off bytes beyond the declared length. A shorter body is left as it is, so a test can see
  // that it was truncated.
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    const auto n = static_cast<std::size_t>(std::stoul(it->second));
    if (r.body.size() > n) r.body.resize(n);
  }
  return r;
}

result<httpReply> httpRequest(int port, std::string_view method, std::string_view target, bool tls,
                              std::string_view body, milliseconds timeout) {
  return httpExchange(port, requestText(method, target, port, body), tls, timeout);
}

result<httpReply> httpExchange(int port, const std::string& request, bool tls, milliseconds timeout) {
  return httpExchangeFrom("", port, request, tls, timeout);
}

// An empty source leaves the choice of local address to the system. The time-out is given anew to
// the connect, the write and the read, so the exchange can take longer than one time-out in total.
result<httpReply> httpExchangeFrom(const std::string& source, int port, const std::string& request, bool tls,
                                   milliseconds timeout) {
  auto c = source.empty() ? tcpClient::connect(port, timeout) : tcpClient::connectFrom(source, port, timeout);
  if (!c) return fail(c.error());
  result<std::string> raw;
  if (tls) {
    raw = exchangeTLS(*c, request, timeout);
  } else {
    if (error e = c->write(request, timeout)) return fail(e);
    raw = c->readToEnd(timeout);
  }
  if (!raw) return fail(raw.error());
  return parseHTTPReply(*raw);
}

}  // namespace qv::testing
