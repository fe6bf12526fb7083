#pragma once
// How a browser is known: by its `qv_client` identity cookie, of which only
// the SHA-256 (the browser credential, 64 lower-case hexadecimal digits) is
// ever stored, in `characters.browser_token_hash` of the character it plays.
// A credential leads to a stored player, or to the id reserved for a visitor
// whose launch has not joined the world yet.
#include "net/http.hpp"
#include "task/error.hpp"
#include "world/world_services.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The browser identity cookie.
inline constexpr std::string_view browserCookieName = "qv_client";

// A new identity token: 26 characters of the base32 alphabet (A-Z, 2-7),
// each from 5 bits of the cryptographic random source.
result<std::string> newBrowserToken();

// Sets the identity cookie to `token` for a year: Path the base URL,
// HttpOnly, SameSite Lax, Secure when the request came over TLS.
void setBrowserCookie(httpResponse& res, const httpRequest& req, std::string_view baseURL, std::string_view token);

// The credential of an identity token: its SHA-256 in lower-case hex.
std::string browserTokenCredential(std::string_view token);

// The credential of a browser request: the lower-case hexadecimal SHA-256 of
// its identity cookie (the first one when several are sent); empty without
// the cookie.
std::string browserCredential(const httpRequest& req);

// The player whose browser token hash is `credential`: 0 for an empty
// credential (without a query) or when none matches. Blocks on the database.
result<std::uint32_t> browserPlayerID(const worldServices& services, std::string_view credential);

// The character of a credential: the stored player of `browserPlayerID`
// (and its error), else the id reserved for a pending visitor with this
// credential, else 0. Blocks on the database.
result<std::uint32_t> browserSessionID(const worldServices& services, std::string_view credential);

}  // namespace qv
