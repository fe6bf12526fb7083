#pragma once
// The browser's world and chat sockets: GET /browser-world and
// /browser-chat admit the request (player limit for the world, the browser
// session, bans), accept the WebSocket and hand it to the resumable stream
// protocol ("qv-stream-v1") or, without it, tunnel the game connection
// through the socket's binary messages. The world and chat servers see a
// `browserGameConn` whose remote address is the browser's own.
#include "net/http.hpp"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qv {

struct server;

// Sockets one address may hold open on these endpoints; more are refused
// with 503 before the session is looked up.
inline constexpr std::size_t browserSocketsPerAddress = 16;

// The open sockets of each address (its bound unit, browserSocketPlace) on
// the two endpoints.
class browserSocketCounts {
 public:
  bool take(const std::string& place);
  void give(const std::string& place);
  // Whether `place` may open `sockets` more now: a launch that makes a new
  // visitor asks first, so that a visitor whose sockets would be refused
  // is not made (nor charged) at all.
  bool room(const std::string& place, std::size_t sockets);

 private:
  std::mutex mu_;
  std::map<std::string, std::size_t> open_;
};

// What the counts are kept by for a browser's address ("host:port").
std::string browserSocketPlace(const std::string& remote);

// The sockets a playing browser holds: its world and its chat.
inline constexpr std::size_t browserSocketsPerPlayer = 2;

// The handlers of "GET /browser-world" (`browserWorld`) and "GET
// /browser-chat" (`browserChat`): `browserConnection` of the server with the
// chat flag. The world handler sits behind the player limit. Both share one
// count of open sockets per address.
struct browserSocketRoutes {
  httpHandler world;
  httpHandler chat;
};
// `counts`: shared with the launch (null: the handlers' own).
browserSocketRoutes browserSocketHandlers(server& srv, std::shared_ptr<browserSocketCounts> counts = nullptr);

// The status page's address for the chat greeting: the Origin when sent,
// else the request's scheme and Host, then the base URL without its final
// "/", then "/status".
std::string browserStatusURL(const httpRequest& req, std::string_view baseURL);

}  // namespace qv
