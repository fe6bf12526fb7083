// The HTTP/1.1 answer writes and body reads over plain TCP.
#include "net/http_connection.hpp"

#include <cerrno>
#include <csignal>

#include <sys/sendfile.h>
#include <sys/socket.h>

namespace qv::http1 {

namespace {

// The bytes of `r`'s header as the serializer writes them before the body.
std::string serializedHeader(http::response<http::span_body<const char>>& r) {
  http::response_serializer<http::span_body<const char>> sr{r};
  sr.split(true);
  std::string out;
  boost::beast::error_code ec;
  while (!ec && !sr.is_header_done()) {
    std::size_t taken = 0;
    sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        taken += b.size();
      }
    });
    sr.consume(taken);
  }
  return out;
}

// Whether the socket is still open and can take more bytes; false when the
// connection was closed meanwhile (its descriptor may then name another file).
awaitable<bool> awaitWritable(tcp::socket& stream) {
  boost::system::error_code ec;
  co_await stream.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && stream.is_open();
}

}  // namespace

awaitable<bool> writeFromFile(tcp::socket& stream, http::response<http::span_body<const char>>& r,
                              const sharedDocument& document) {
  // sendfile has no MSG_NOSIGNAL: a peer that leaves mid-body would raise
  // SIGPIPE, whose default action ends the whole process. Every other write
  // passes MSG_NOSIGNAL, so ignoring the signal changes nothing else.
  static const bool pipeSignalIgnored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)pipeSignalIgnored;
  const std::string header = serializedHeader(r);
  if (!stream.native_non_blocking()) {
    // Once per connection: the mode is kept.
    boost::system::error_code ec;
    stream.native_non_blocking(true, ec);
    if (ec) co_return false;
  }
  // The header is held back (MSG_MORE) so that it leaves with the body's first bytes.
  std::size_t sent = 0;
  while (sent < header.size()) {
    const ssize_t n =
        ::send(stream.native_handle(), header.data() + sent, header.size() - sent, MSG_NOSIGNAL | MSG_MORE);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!co_await awaitWritable(stream)) co_return false;
    } else if (errno != EINTR) {
      co_return false;
    }
  }
  const std::size_t size = document.bytes().size();
  off_t at = 0;
  while (static_cast<std::size_t>(at) < size) {
    const ssize_t n = ::sendfile(stream.native_handle(), document.file(), &at, size - static_cast<std::size_t>(at));
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!co_await awaitWritable(stream)) co_return false;
    } else if (n == 0 || errno != EINTR) {
      // The file ended early (it cannot: it is sealed) or the connection failed.
      co_return false;
    }
  }
  co_return true;
}

template awaitable<bool> writeResponse(tcp::socket&, const httpResponse&, unsigned, bool, bool);
template awaitable<error> readBodyBytes(pendingBody<tcp::socket>&, std::string*, std::size_t);

}  // namespace qv::http1
