#pragma once
// The wrappers that stand in front of routes: cross-origin protection for
// state-changing requests, and the game ban check of the browser routes.
#include "database/sql.hpp"
#include "net/http.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Cross-origin protection: GET, HEAD and OPTIONS always pass; any other
// method passes with a "Sec-Fetch-Site" of "same-origin" or "none", or
// without that header when it has no "Origin" or one whose host equals the
// request's Host. Answers the refusal text (403), nullopt to pass.
std::optional<std::string_view> crossOriginRefusal(const httpRequest& req);
httpHandler crossOriginProtection(httpHandler inner);

// The client's address as "host:port": the HTTP peer, or behind a loopback
// peer the last entry of the last "X-Forwarded-For" header when it is an IP
// address (then with port 0).
std::string browserRemoteAddress(const httpRequest& req);

// The ban check of the browser routes: the client's address against the game
// bans (no player). A ban is 403 with its text, another failure 500 with its
// text; otherwise `inner` serves.
httpHandler banCheck(std::shared_ptr<database> db, httpHandler inner);

}  // namespace qv
