/*
 * Builds the console table and the public table and joins them into the one handler that answers
 * requests. serverHTTPHandler first has adminHandler turn the console table into a handler, wraps
 * it in the administrator gate, the cross-origin check and the console headers, and registers the
 * result in the public table. A route is served by a handler made here, by one the front brings
 * under the same pattern text, or by one that answers 501. Routers keep a registration error
 * instead of returning it, so err() is read after the last handle call and before a handler is
 * given out.
 */
#include "web/routes.hpp"

#include "assets/server_list.hpp"
#include "net/await.hpp"
#include "task/log.hpp"
#include "web/admin_gate.hpp"
#include "web/guards.hpp"
#include "web/owner_http.hpp"
#include "web/player_deletion_http.hpp"
#include "web/router.hpp"
#include "web/static_files.hpp"
#include "world/state.hpp"

#include <array>
#include <charconv>
#include <memory>

namespace qv {

namespace {

// A handler whose subsystem is not built yet.
// stand-in: replaced by the route's own handler
awaitable<void> serveNotBuilt(std::string route, httpRequest&, httpResponse& res) {
  writePlainError(res, 501, "Not implemented: " + route);
  co_return;
}

httpHandler notBuilt(std::string route) {
  // The route is copied into the coroutine's by-value parameter, so the returned awaitable needs
  // nothing from this closure. The request and response are only referenced and must live until it
  // finishes.
  return [route = std::move(route)](httpRequest& req, httpResponse& res) { return serveNotBuilt(route, req, res); };
}

// The handler the front brings for a pattern, else the not-built stand-in.
httpHandler provided(const webFront& front, std::string_view pattern) {
  // The key must equal the pattern text exactly, method included; otherwise the route answers 501.
  // The handler is returned as a copy, so the table does not need `front` to live on.
  if (const auto it = front.routes.find(pattern); it != front.routes.end()) return it->second;
  return notBuilt(std::string(pattern));
}

// Registers a route whose handler comes with the front or is not built yet.
void pending(router& r, const webFront& front, std::string_view pattern) {
  r.handle(pattern, provided(front, pattern));
}

// A 301 to a path under the base URL, never built from the request's path,
// so it stays right under any base URL; the query goes along.
awaitable<void> serveBaseRedirect(std::string location, httpRequest& req, httpResponse& res) {
  // `location` is this request's own copy, so appending leaves the string in the closure unchanged
  // for the next request. "/wasm/" asked with the query "a=1" becomes "/wasm/?a=1".
  if (const auto q = rawQueryOf(req.target); !q.empty()) location += "?" + std::string(q);
  writeRedirect(req, res, std::move(location), 301);
  co_return;
}

httpHandler baseRedirect(std::string location) {
  return [location = std::move(location)](httpRequest& req, httpResponse& res) {
    return serveBaseRedirect(location, req, res);
  };
}

// Console tiles: images are kept for a year, the manifest and listings are
// revalidated.
awaitable<void> serveTile(httpHandler inner, httpRequest& req, httpResponse& res) {
  // In the console this runs further in than serveWithConsoleHeaders, so it sets Cache-Control
  // after the "no-store" given there.
  res.setHeader("Cache-Control",
                requestPath(req).ends_with(".png") ? "private, max-age=31536000, immutable" : "no-cache");
  co_await inner(req, res);
}

httpHandler tileCache(httpHandler inner) {
  return [inner = std::move(inner)](httpRequest& req, httpResponse& res) { return serveTile(inner, req, res); };
}

// Every request that no other public route takes: the game client's server
// list for a path ending in "dimensions.txt", otherwise 404.
awaitable<void> serveCatchAll(server* srv, std::shared_ptr<const embeddedFS> assets, httpRequest& req,
                              httpResponse& res) {
  const std::string path = requestPath(req);
  tracef("HTTP {} {}", req.method, path);
  // Only the end of the path counts, so the file is answered below any directory. An empty path,
  // which an undecodable target gives, ends in 404 here.
  if (!path.ends_with("dimensions.txt")) {
    writeNotFound(res);
    co_return;
  }
  // The ports are read from the server on each request, not stored when the table is built.
  auto text = dimensionList(*assets, path, srv->loginPort, srv->httpPort);
  if (!text) {
    writePlainError(res, 503, text.error().message());
    co_return;
  }
  res.status = 200;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(*text);
}

// A player route: the front's handler (which runs inside the player's zone
// through playerHTTP) when it brings one; otherwise a handler that is not
// built yet still runs inside the zone, so the route behaves as it will once
// the handler lands.
void zoneRouted(router& r, server& srv, const webFront& front, std::string_view pattern) {
  if (const auto it = front.routes.find(pattern); it != front.routes.end()) {
    r.handle(pattern, it->second);
    return;
  }
  // The closure owns a string because the handler outlives the call, while `pattern` is only a
  // view of the caller's text.
  r.handle(pattern, playerHTTP(srv, [route = std::string(pattern)](server&, pageResponse& res, const pageRequest&) {
             // stand-in: replaced by the route's own handler
             writePlainError(res, 501, "Not implemented: " + route);
           }));
}

awaitable<void> serveWithConsoleHeaders(httpHandler inner, httpRequest& req, httpResponse& res) {
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("X-Frame-Options", "DENY");
  res.setHeader("Referrer-Policy", "same-origin");
  co_await inner(req, res);
}

// The router comes back even when a pattern was refused; the caller must check err() before using
// it.
router consoleTable(server& srv, const webFront& front) {
  router r;
  pending(r, front, "POST /admin/browser-profile/{session}");
  pending(r, front, "GET /admin");
  pending(r, front, "GET /admin/{$}");
  pending(r, front, "GET /admin/players");
  pending(r, front, "GET /admin/map");
  pending(r, front, "GET /admin/stats");
  pending(r, front, "GET /admin/sql");
  pending(r, front, "POST /admin/sql");
  pending(r, front, "POST /admin/logout");
  pending(r, front, "GET /admin/admins");
  pending(r, front, "GET /admin/admins/new");
  pending(r, front, "POST /admin/admins/new");
  pending(r, front, "GET /admin/admins/{admin}");
  pending(r, front, "POST /admin/admins/{admin}");
  zoneRouted(r, srv, front, "GET /admin/players/{character}");
  zoneRouted(r, srv, front, "POST /admin/players/{character}");
  r.handle("POST /admin/players/{character}/delete", deletePlayerHTTP(srv));
  for (const std::string_view action : {"kick", "ban", "unban", "ban-ip"}) {
    // Doubled braces are fmt's escape for single ones: "kick" gives "POST
    // /admin/players/{character}/kick". The temporary string lives until pending returns.
    pending(r, front, fmt::format("POST /admin/players/{{character}}/{}", action));
  }
  pending(r, front, "GET /admin/ip-bans");
  pending(r, front, "POST /admin/ip-bans/unban");
  pending(r, front, "GET /admin/players/{character}/password");
  pending(r, front, "POST /admin/players/{character}/password");
  pending(r, front, "GET /admin/items");
  pending(r, front, "GET /admin/items/catalog");
  pending(r, front, "GET /admin/items/catalog/{template}");
  pending(r, front, "GET /admin/item-icons/{icon}");
  pending(r, front, "GET /admin/shops/{template}");
  pending(r, front, "POST /admin/items");
  pending(r, front, "GET /admin/items/{item}");
  pending(r, front, "POST /admin/items/{item}");
  pending(r, front, "GET /admin/control-map.js");
  pending(r, front, "GET /admin/map-players");
  pending(r, front, "GET /admin/map-entities");
  // The router's own slash redirect would name the path it sees, without the base URL. Under
  // "/qv/" that would be "/admin/map-assets/" instead of "/qv/admin/map-assets/".
  r.handle("GET /admin/map-assets", baseRedirect(srv.baseURL + "admin/map-assets/"));
  r.handle("GET /admin/map-assets/", tileCache(staticFiles(front.assets.sub("maps"), "/admin/map-assets/")));
  pending(r, front, "POST /admin/time");
  pending(r, front, "POST /admin/weather");
  zoneRouted(r, srv, front, "GET /admin/players/{character}/teleport");
  zoneRouted(r, srv, front, "POST /admin/players/{character}/teleport");
  return r;
}

}  // namespace

httpHandler consoleHeaders(httpHandler inner) {
  return [inner = std::move(inner)](httpRequest& req, httpResponse& res) {
    return serveWithConsoleHeaders(inner, req, res);
  };
}

std::optional<std::uint32_t> decimalNumberOf(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, 10);
  // The whole text must be used up and fit 32 bits: "12a" stops early and "4294967296" is out of
  // range, so both give nullopt, while "007" gives 7.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

result<httpHandler> adminHandler(server& srv, const webFront& front) {
  const router r = consoleTable(srv, front);
  if (r.err()) return fail(r.err());
  // The handler shares the route table, so it stays valid after the local router is gone.
  return r.handler();
}

result<httpHandler> serverHTTPHandler(server& srv, webFront front) {
  auto console = adminHandler(srv, front);
  if (!console) return fail(console.error());
  adminGate gate;
  gate.db = srv.db;
  gate.baseURL = srv.baseURL;
  gate.clock = srv.clock;
  gate.login = front.consoleLogin ? front.consoleLogin : notBuilt("/admin/login");
  gate.console = *console;
  // A request passes these from the outside in: headers, cross-origin check, gate, then the
  // sign-in or the console table.
  const httpHandler admin = consoleHeaders(crossOriginProtection(adminAuth(std::move(gate))));
  const auto db = srv.db;
  server* s = &srv;
  // `front` ends with this call, so the catch-all shares ownership of its own copy of the assets.
  auto assets = std::make_shared<const embeddedFS>(front.assets);

  router r;
  r.handle("GET /status", statusPage(srv.baseURL));
  r.handle("GET /status/{$}", statusPage(srv.baseURL));
  r.handle("GET /status/map-players", statusPlayers(front.status, gameData()));
  pending(r, front, "GET /status/map.js");
  r.handle("GET /status/map-assets/", staticFiles(front.assets.sub("maps"), "/status/map-assets/"));
  // Without this route "/wasm" would match the catch-all "/" below and be 404, since the router
  // adds a slash only when no pattern matches.
  r.handle("GET /wasm", baseRedirect(srv.baseURL + "wasm/"));
  pending(r, front, "GET /browser-assets/{path...}");
  r.handle("GET /favicon.ico", staticFile(front.assets, "favicon.ico"));
  // A cross-site form would otherwise give a visitor a new cookie and
  // orphan the character it plays.
  r.handle("POST /browser-launch", crossOriginProtection(provided(front, "POST /browser-launch")));
  pending(r, front, "GET /browser-account");
  // The cross-origin check is the outer wrapper, so a request it refuses never reaches the ban
  // check.
  r.handle("POST /browser-account/{action}",
           crossOriginProtection(banCheck(db, provided(front, "POST /browser-account/{action}"))));
  pending(r, front, "GET /browser-world");
  pending(r, front, "GET /browser-chat");
  r.handle("GET /browser-create", banCheck(db, provided(front, "GET /browser-create")));
  r.handle("POST /browser-create", crossOriginProtection(banCheck(db, provided(front, "POST /browser-create"))));
  pending(r, front, "GET /browser-manifest");
  pending(r, front, "GET /browser-resource-index");
  pending(r, front, "GET /browser-startup");
  pending(r, front, "GET /wasm/");
  pending(r, front, "GET /{$}");
  // Both patterns name no method, so every method reaches the console table, which decides between
  // 404 and 405 itself. "/admin/" alone would leave "/admin" to the catch-all.
  r.handle("/admin", admin);
  r.handle("/admin/", admin);
  // This matches every method and path, so the public table never answers 405: a POST to "/status"
  // lands here and gets 404. The plain server pointer means the server must outlive the handler.
  r.handle("/", [s, assets](httpRequest& req, httpResponse& res) { return serveCatchAll(s, assets, req, res); });
  if (r.err()) return fail(r.err());

  if (srv.baseURL == "/" || srv.baseURL.empty()) return r.handler();
  router mount;
  // The base URL must end in a slash, as exactly one character is cut. With "/qv/" the prefix is
  // "/qv", so "/qv/status" reaches the public table as "/status", and a path outside "/qv/" is
  // 404.
  const std::string prefix = srv.baseURL.substr(0, srv.baseURL.size() - 1);
  mount.handle(srv.baseURL, stripPrefix(prefix, r.handler()));
  if (mount.err()) return fail(mount.err());
  return mount.handler();
}

}  // namespace qv
