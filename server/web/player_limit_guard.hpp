#pragma once
// The browser gateway's side of the player limit: a browser whose character
// could not enter the world now is refused before it loads the client, a
// launch or a game socket, instead of failing at the join.
#include "net/http.hpp"
#include "task/error.hpp"
#include "world/world_services.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The browser identity cookie.
inline constexpr std::string_view browserCookieName = "qv_client";

// The credential of a browser request: the lower-case hexadecimal SHA-256 of
// its identity cookie; empty without the cookie.
std::string browserCredential(const httpRequest& req);

// The player whose browser token hash is `credential`: 0 for an empty
// credential or when none matches. Blocks on the database.
result<std::uint32_t> browserPlayerID(const worldServices& services, std::string_view credential);

// Answers true when it has answered the request itself: 503 "Server full.
// Please try again later." with "Cache-Control: no-store" when the world is
// full and the browser's character is not already in it, 500 with the error
// when the credential cannot be looked up. Without a limit, or while a new
// character still fits, it answers false without reading the credential.
awaitable<bool> rejectFull(const worldServices& services, httpRequest& req, httpResponse& res);

}  // namespace qv
