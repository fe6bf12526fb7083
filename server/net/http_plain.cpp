// The HTTP/1.1 connection loop over plain TCP.
#include "net/http_connection.hpp"

namespace qv {

awaitable<void> serveHTTP1(std::shared_ptr<httpServer::state> st, std::shared_ptr<boost::asio::ip::tcp::socket> stream,
                           netAddress remote, signal connCtx, std::uint64_t id) {
  return http1::serveConnection(std::move(st), std::move(stream), false, std::move(remote), std::move(connCtx), id);
}

}  // namespace qv
