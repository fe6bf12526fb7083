#pragma once
// HTTP/2 on the TLS server: the ALPN choice and the loop that serves one
// connection whose handshake chose h2. Requests reach the same handler as
// over HTTP/1.1, one per stream. Network layer only: names Asio and OpenSSL.
#include "net/http.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace qv {

// Streams a client may have open at once on one connection; more are refused.
inline constexpr std::uint32_t http2MaxConcurrentStreams = 100;
// The flow-control windows of request bodies. A stream's window is closed
// (SETTINGS_INITIAL_WINDOW_SIZE 0) until its route reads the body; then it
// opens to http2StreamWindow and reopens as the bytes are taken, up to the
// route's limit. Every body byte held counts against the body bound of
// HTTP/1.1 as well (bodyMemory); bytes a client sent before it took the
// closed window (at most the protocol's first 65,535 per stream) stay counted
// against the connection's window until their stream ends.
inline constexpr std::int32_t http2StreamWindow = 1 << 20;
inline constexpr std::int32_t http2ConnectionWindow = 32 << 20;

// Lets TLS clients choose h2, else http/1.1, by ALPN.
void offerHTTP2(SSL_CTX* ctx);
// Whether the handshake of `ssl` chose h2.
bool negotiatedHTTP2(const SSL* ssl);

using tlsTCPStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

class bodyMemory;

struct http2Peer {
  httpHandler handler;
  netAddress remote;
  // The bound request bodies are held under (the server's, by default the
  // process-wide one).
  std::shared_ptr<bodyMemory> bodies;
  // Closed when the server closes the connection.
  signal connCtx;
  // A connection with no request under way is closed after this long.
  std::chrono::milliseconds headerTimeout{requestHeaderTimeout};
  // When the first request's header must have arrived (the time-out counts
  // from the connection's start, its handshake included).
  std::chrono::steady_clock::time_point firstDeadline = std::chrono::steady_clock::now() + headerTimeout;
  // Called as each request reaches the handler (its first proves the connection).
  std::function<void()> proven;
};

// Serves one connection after its TLS handshake chose h2, on the stream's
// strand. Returns once the connection has ended and every handler it started
// has returned; the caller closes the socket.
awaitable<void> serveHTTP2(std::shared_ptr<tlsTCPStream> stream, http2Peer peer);

}  // namespace qv
