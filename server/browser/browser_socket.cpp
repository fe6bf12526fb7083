/*
 * Admits browser WebSockets for the world and the chat and runs each until it closes. A request
 * takes a place for its address, then passes the session lookup and the ban check, and only then
 * is upgraded, so that refusals before it go out as plain HTTP answers. The negotiated subprotocol
 * picks a resumable stream session or a game connection over the socket's bytes. The counts are
 * shared by both routes and guarded by their own mutex.
 */
#include "browser/browser_socket.hpp"

#include "browser/browser_game_conn.hpp"
#include "browser/browser_stream_session.hpp"
#include "browser_stream/stream_protocol.hpp"
#include "database/bans.hpp"
#include "net/await.hpp"
#include "net/websocket.hpp"
#include "task/address_block.hpp"
#include "task/log.hpp"
#include "web/browser_identity.hpp"
#include "web/guards.hpp"
#include "web/player_limit_guard.hpp"
#include "world/state.hpp"

#include <map>
#include <mutex>

namespace qv {

namespace {

// Gives an address's place back however the handler ends.
struct browserSocketHeld {
  std::shared_ptr<browserSocketCounts> counts;
  std::string address;
  ~browserSocketHeld() {
    if (counts) counts->give(address);
  }
};

struct browserSocketShared {
  server* srv = nullptr;
  std::shared_ptr<const browserGameServers> games;
  // Stands in when browserSocketHandlers is given no counts, so the limit holds in either case.
  std::shared_ptr<browserSocketCounts> counts = std::make_shared<browserSocketCounts>();
};

// `browserConnection` of the server, once the world's player limit passed.
awaitable<void> serveBrowserConnection(std::shared_ptr<browserSocketShared> shared, bool chat, httpRequest& req,
                                       httpResponse& res) {
  server& srv = *shared->srv;
  const std::string remote = browserRemoteAddress(req);
  const std::string place = browserSocketPlace(remote);
  if (!shared->counts->take(place)) {
    writePlainError(res, 503, "Too many connections from this address.");
    co_return;
  }
  // Made only after take succeeded, so a refused request gives nothing back. It lives in the
  // coroutine's frame and covers every return below, as well as the whole life of the socket.
  const browserSocketHeld held{shared->counts, place};

  const std::string credential = browserCredential(req);
  const auto lookUp = [&srv, credential] { return browserSessionID(srv, credential); };
  const result<std::uint32_t> character = co_await offload(lookUp);
  if (!character) {
    writePlainError(res, 500, character.error().message());
    co_return;
  }
  // Zero is no failure of the lookup: it means that the credential belongs to no session.
  if (*character == 0) {
    writePlainError(res, 401, "Open the game page to start a visitor session.");
    co_return;
  }
  const auto checkBan = [&srv, player = *character, remote] {
    return srv.db ? checkGameBan(*srv.db, player, remote) : error("database is closed");
  };
  // Only a real ban is a 403; a check that could not be made, for instance without a database, is
  // a 500 and refuses the connection too.
  if (const error err = co_await offload(checkBan)) {
    writePlainError(res, is(err, gameAccessBanned()) ? 403 : 500, err.message());
    co_return;
  }
  if (!req.acceptWebSocket) {
    // HTTP/2 offers no WebSocket: browsers open these over HTTP/1.1.
    writePlainError(res, 426, "Upgrade Required");
    co_return;
  }
  webSocketOffer offer;
  offer.subprotocols.emplace_back(streamSubprotocol);
  const auto accepted = co_await req.acceptWebSocket(offer);
  if (!accepted) co_return;
  const std::shared_ptr<webSocket> ws = *accepted;
  // The callback holds its own pointer to the socket and ends it when the request is cancelled; it
  // stays registered until cancelOnClose below.
  const auto cancelled = req.cancelled.onClose([ws] { ws->closeNow(); });
  const cancelFunc closeNow = [ws] { ws->closeNow(); };
  // Enters the connection into the server's tasks with a way to close it from there. When the
  // entry is not accepted, the game is skipped and the socket goes straight to the closing steps.
  serviceEntry entry = co_await asyncEnter(srv.tasks, closeNow);
  if (entry.accepted) {
    browserAdmission a;
    a.character = *character;
    a.credential = credential;
    a.chat = chat;
    a.remoteAddress = remote;
    a.statusURL = browserStatusURL(req, srv.baseURL);
    if (ws->subprotocol() == streamSubprotocol) {
      const webSocketServe serve = resumeBrowserStream(srv, shared->games, std::move(a));
      co_await serve(ws);
    } else {
      browserGameIdentity identity{a.character, a.credential, a.statusURL, nullptr};
      auto conn = browserGameConn(ws->byteStream(), remote, std::move(identity));
      const connHandler& game = chat ? shared->games->chat : shared->games->world;
      const error err = co_await game(conn);
      // The end of the stream is how a connection normally finishes, so it is not logged.
      if (err && !is(err, endOfStream())) {
        if (chat) {
          logf("Browser chat connection: {}", err.message());
        } else {
          logf("Browser world connection: {}", err.message());
        }
      }
    }
  }
  req.cancelled.cancelOnClose(cancelled);
  ws->closeNow();
  // Waits until the socket has really closed, since the address's place is given back only when
  // this coroutine ends.
  co_await ws->closed();
}

}  // namespace

bool browserSocketCounts::take(const std::string& place) {
  std::lock_guard g(mu_);
  std::size_t& n = open_[place];
  // Test and increment happen under one lock, so two sockets opening together cannot both take the
  // last place.
  if (n >= browserSocketsPerAddress) return false;
  ++n;
  return true;
}

void browserSocketCounts::give(const std::string& place) {
  std::lock_guard g(mu_);
  // A count that falls to zero is erased, so the map holds only places with open sockets and does
  // not grow with each address ever seen. An unknown place is ignored.
  if (const auto it = open_.find(place); it != open_.end() && --it->second == 0) open_.erase(it);
}

// Asks without reserving anything: with 3 sockets open and `sockets` at 2, it tells whether 5
// would fit. Others may take the room before the caller's sockets come, and take decides then.
bool browserSocketCounts::room(const std::string& place, std::size_t sockets) {
  std::lock_guard g(mu_);
  const auto it = open_.find(place);
  return (it == open_.end() ? 0 : it->second) + sockets <= browserSocketsPerAddress;
}

std::string browserSocketPlace(const std::string& remote) {
  // Counted per bound unit: an IPv6 host holds a whole /64.
  std::string place = addressBoundKey(peerIP(remote));
  // An address that yields no key is counted under its own text, so it is still limited.
  return place.empty() ? remote : place;
}

std::string browserStatusURL(const httpRequest& req, std::string_view baseURL) {
  std::string url(req.header("Origin"));
  if (url.empty()) url = std::string(req.tls ? "https://" : "http://") + std::string(req.header("Host"));
  std::string_view base = baseURL;
  if (base.ends_with('/')) base.remove_suffix(1);
  url += base;
  url += "/status";
  return url;
}

browserSocketRoutes browserSocketHandlers(server& srv, std::shared_ptr<browserSocketCounts> counts) {
  auto shared = std::make_shared<browserSocketShared>();
  shared->srv = &srv;
  if (counts) shared->counts = std::move(counts);
  shared->games = makeBrowserGameServers(srv);
  browserSocketRoutes routes;
  const httpHandler world = [shared](httpRequest& req, httpResponse& res) {
    return serveBrowserConnection(shared, false, req, res);
  };
  // The server outlives its HTTP handlers: the guard borrows its services.
  std::shared_ptr<const worldServices> services(std::shared_ptr<const worldServices>(), &srv);
  // Only the world route gets the player-limit guard; the chat route goes straight to the handler.
  // Both draw on the same counts, so a client with both open uses two places of its address.
  routes.world = playerLimitCheck(services, world);
  routes.chat = [shared](httpRequest& req, httpResponse& res) {
    return serveBrowserConnection(shared, true, req, res);
  };
  return routes;
}

}  // namespace qv
