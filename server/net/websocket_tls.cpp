// The WebSocket connection over TLS.
#include "net/http_connection.hpp"
#include "net/websocket_connection.hpp"

namespace qv {

// Not itself a coroutine: it hands back accept's awaitable, so `res` and `answered`, passed on by
// reference, must live until the caller has finished awaiting it.
awaitable<result<std::shared_ptr<webSocket>>> acceptWebSocket(
    std::shared_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream, const beastRequest& req,
    netAddress remote, const webSocketOffer& offer, httpResponse& res, bool& answered) {
  return websocketImpl::accept(std::move(stream), req, std::move(remote), offer, res, answered);
}

}  // namespace qv
