/*
 * Puts a session check in front of the console and reads the cookie that check needs. Each request
 * runs serveGate on the one gate adminAuth was given: headers are set first, the login path goes
 * straight to its handler, and otherwise the cookie's token is hashed and looked up before the
 * console, a redirect or a 401 is chosen.
 */
#include "web/admin_gate.hpp"

#include "database/account_queries.hpp"
#include "net/await.hpp"
#include "net/http.hpp"
#include "web/router.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <vector>

namespace qv {

namespace {

void securityHeaders(httpResponse& res) {
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("X-Frame-Options", "DENY");
  res.setHeader("Referrer-Policy", "same-origin");
}

awaitable<void> serveGate(std::shared_ptr<const adminGate> gate, httpRequest& req, httpResponse& res) {
  securityHeaders(res);
  if (requestPath(req) == "/admin/login") {
    co_await gate->login(req, res);
    co_return;
  }
  // A request without the cookie stays invalid and costs no query.
  bool valid = false;
  if (auto token = requestCookie(req, adminCookieName)) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(gate->clock->wallNow().time_since_epoch()).count();
    std::shared_ptr<database> db = gate->db;
    // The lookup owns its token and its share of the database, so it does not depend on the
    // request while it is offloaded.
    auto lookUp = [db, token = std::move(*token), now]() -> result<bool> {
      if (!db) return fail(error("database is closed"));
      return adminSessionValid(*db, token, now);
    };
    const result<bool> found = co_await offload(lookUp);
    if (!found) {
      writePlainError(res, 500, found.error().message());
      co_return;
    }
    valid = *found;
  }
  if (valid) {
    co_await gate->console(req, res);
    co_return;
  }
  if (req.method == "GET" || req.method == "HEAD") {
    // 303 makes the browser fetch the login page with GET. The path is appended as it is, so a
    // non-empty baseURL has to end in a slash.
    writeRedirect(req, res, gate->baseURL + "admin/login", 303);
    co_return;
  }
  writePlainError(res, 401, "Administrator login required");
}

}  // namespace

std::optional<std::string> requestCookie(const httpRequest& req, std::string_view name) {
  for (const auto& h : req.headers) {
    if (!sameHeaderWord(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      // Without a semicolon find gives npos, and the minimum takes the rest of the header.
      const auto end = std::min(rest.find(';'), rest.size());
      const std::string_view part = trimHeaderSpace(rest.substr(0, end));
      // The separator is skipped only when there is one, since removing more than the view holds
      // is undefined. In `a=1; b="x"` the first pass leaves ` b="x"`, and a search for b returns x
      // without the quotes.
      rest.remove_prefix(end == rest.size() ? end : end + 1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos || trimHeaderSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = trimHeaderSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::array<std::uint8_t, 32> sessionTokenHash(std::string_view token) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

result<bool> adminSessionValid(database& db, std::string_view token, std::int64_t now) {
  return adminSessionLive(db, sessionTokenHash(token), now);
}

httpHandler adminAuth(adminGate gate) {
  // serveGate takes the pointer by value, so a suspended request keeps the gate alive by itself.
  auto shared = std::make_shared<const adminGate>(std::move(gate));
  return [shared](httpRequest& req, httpResponse& res) { return serveGate(shared, req, res); };
}

}  // namespace qv
