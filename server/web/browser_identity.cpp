/*
 * Gives a browser a random cookie token and turns the token a request brings back into an id. The
 * token is hashed to a hex credential, which is looked up first among the players in the database
 * and then among the browser visitors; 0 means that nobody was found.
 */
#include "web/browser_identity.hpp"

#include "database/account_queries.hpp"
#include "web/admin_gate.hpp"
#include "world/browser_visitors.hpp"

#include <fmt/core.h>
#include <openssl/rand.h>

namespace qv {

result<std::string> newBrowserToken() {
  constexpr std::size_t length = 26;
  std::uint8_t bytes[length];
  // A failing random source is an error, so no predictable token is handed out.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(error("browser token: random source failed"));
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string token;
  token.reserve(length);
  // The alphabet has 32 characters and 256 is a multiple of 32, so each is equally likely. Byte 91
  // gives index 27, the character 3; 26 characters carry 130 random bits.
  for (const std::uint8_t b : bytes) token += alphabet[b & 31];
  return token;
}

void setBrowserCookie(httpResponse& res, const httpRequest& req, std::string_view baseURL, std::string_view token) {
  // The cookie lasts 365 days. Secure is added only under TLS, because browsers do not send such a
  // cookie back over plain HTTP.
  res.setHeader("Set-Cookie",
                fmt::format("{}={}; Path={}; Max-Age=31536000; HttpOnly; SameSite=Lax{}", browserCookieName, token,
                            baseURL.empty() ? "/" : baseURL, req.tls ? "; Secure" : ""));
}

std::string browserTokenCredential(std::string_view token) {
  std::string hex;
  hex.reserve(64);
  // Two digits per byte, with a leading zero where needed (10 becomes 0a), give 64 characters for
  // each token.
  for (std::uint8_t b : sessionTokenHash(token)) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string browserCredential(const httpRequest& req) {
  const auto cookie = requestCookie(req, browserCookieName);
  if (!cookie) return {};
  return browserTokenCredential(*cookie);
}

result<std::uint32_t> browserPlayerID(const worldServices& services, std::string_view credential) {
  if (credential.empty()) return 0u;
  if (!services.db) return fail(databaseClosed());
  return browserCredentialPlayer(*services.db, credential);
}

result<std::uint32_t> browserSessionID(const worldServices& services, std::string_view credential) {
  const result<std::uint32_t> player = browserPlayerID(services, credential);
  // A failed query is returned as it is; the visitors are asked only after the database has
  // answered 0.
  if (!player || *player != 0) return player;
  if (credential.empty() || !services.browserVisitors) return 0u;
  return services.browserVisitors->lookup(std::string(credential));
}

}  // namespace qv
