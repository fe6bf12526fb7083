#pragma once
// The route tables of the HTTP and HTTPS ports: the public table (status
// page, browser client, the game client's server list) under the base URL,
// and the console table under "admin/" behind cross-origin protection and the
// administrator gate. Handlers of subsystems not built yet answer 501 "Not
// implemented" with their route.
#include "assets/embedded_fs.hpp"
#include "net/http.hpp"
#include "task/error.hpp"
#include "web/page.hpp"
#include "web/status.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <optional>
#include <string_view>

namespace qv {

struct server;

// What the tables read besides the server value.
struct webFront {
  embeddedFS assets;   // the embedded asset tree: "maps", "favicon.ico", the client's version.id
  statusWorld status;  // the live player list's source
  // Handlers built above web (the browser gateway), by route pattern as the
  // tables register it ("GET /browser-manifest"): each takes the place of the
  // not-built stand-in of that pattern, behind the same wrappers.
  std::map<std::string, httpHandler, std::less<>> routes;
  // "/admin/login", served without a session (the console's sign-in); absent: 501.
  httpHandler consoleLogin = {};
};

// The security headers of every console answer ("Cache-Control" "no-store",
// "X-Content-Type-Options" "nosniff", "X-Frame-Options" "DENY",
// "Referrer-Policy" "same-origin"), set before `inner` runs, so that even a
// refusal in front of the gate carries them.
httpHandler consoleHeaders(httpHandler inner);

// The request handler of both HTTP servers (the public table under the base
// URL, with the base URL less its final slash removed). Fails only when a
// pattern of the tables is malformed or registered twice.
result<httpHandler> serverHTTPHandler(server& srv, webFront front);

// The console table alone, with paths that still begin with "/admin".
result<httpHandler> adminHandler(server& srv, const webFront& front);

}  // namespace qv
