/*
 * Wraps route handlers in checks that either write the refusal themselves or pass the request on
 * to the inner handler. The cross-origin check needs only the method and headers. The ban check
 * works out the client's address, awaits the lookup through offload, and calls the inner handler
 * only when that returns no error.
 */
#include "web/guards.hpp"

#include "database/bans.hpp"
#include "net/await.hpp"
#include "net/http.hpp"

#include <fmt/core.h>

namespace qv {

namespace {

constexpr std::string_view crossSite = "cross-origin request detected from Sec-Fetch-Site header";
constexpr std::string_view oldBrowser =
    "cross-origin request detected, and/or browser is out of date: Sec-Fetch-Site is missing, and Origin does not "
    "match Host";

// The host (with port) of an origin "scheme://host[:port]", nullopt when it
// is not of that form ("null", a bare word).
std::optional<std::string_view> originHost(std::string_view origin) {
  const auto scheme = origin.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

// Compares text, so the address has to be in canonical form already.
bool loopbackIP(std::string_view ip) { return ip == "::1" || ip.starts_with("127."); }

std::string joinHostPort(std::string_view ip, unsigned port) {
  // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 0
  // becomes "[::1]:0".
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

// The handler is taken by value so that the coroutine keeps its own copy across suspensions; the
// request and response are references and must outlive it.
awaitable<void> serveProtected(httpHandler inner, httpRequest& req, httpResponse& res) {
  if (const auto refusal = crossOriginRefusal(req)) {
    writePlainError(res, 403, *refusal);
    co_return;
  }
  co_await inner(req, res);
}

awaitable<void> serveUnbanned(std::shared_ptr<database> db, httpHandler inner, httpRequest& req, httpResponse& res) {
  const std::string address = browserRemoteAddress(req);
  auto check = [db, address]() -> error {
    // A missing database is an error, so the request ends with 500 instead of passing unchecked.
    if (!db) return error("database is closed");
    return checkGameBan(*db, 0, address);
  };
  error err = co_await offload(check);
  if (err) {
    writePlainError(res, is(err, gameAccessBanned()) ? 403 : 500, err.message());
    co_return;
  }
  co_await inner(req, res);
}

}  // namespace

std::optional<std::string_view> crossOriginRefusal(const httpRequest& req) {
  if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return std::nullopt;
  const std::string_view site = req.header("Sec-Fetch-Site");
  if (!site.empty()) {
    // Any other value is refused, "same-site" included, and Origin is not consulted once this
    // header is present.
    if (site == "same-origin" || site == "none") return std::nullopt;
    return crossSite;
  }
  const std::string_view origin = req.header("Origin");
  if (origin.empty()) return std::nullopt;
  // The match is exact, port included. An origin of "null" has no host and falls through to the
  // refusal.
  if (const auto host = originHost(origin); host && *host == req.header("Host")) return std::nullopt;
  return oldBrowser;
}

httpHandler crossOriginProtection(httpHandler inner) {
  return [inner = std::move(inner)](httpRequest& req, httpResponse& res) { return serveProtected(inner, req, res); };
}

std::string browserRemoteAddress(const httpRequest& req) {
  const std::string peer = canonicalIP(req.remote.ip);
  // The forwarded header counts only behind a loopback peer, since a direct client could write any
  // address into it.
  if (!loopbackIP(peer)) return req.remote.string();
  std::string_view forwarded;
  for (const auto& h : req.headers) {
    // The length test must come first: std::equal reads as many characters of the literal as the
    // name has.
    if (h.name.size() == 15 && std::equal(h.name.begin(), h.name.end(), "X-Forwarded-For", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      // No break here, so the last such field wins.
      forwarded = h.value;
    }
  }
  if (forwarded.empty()) return req.remote.string();
  const auto comma = forwarded.rfind(',');
  const std::string last =
      canonicalIP(trimHeaderSpace(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1)));
  if (last.empty()) return req.remote.string();
  return joinHostPort(last, 0);
}

httpHandler banCheck(std::shared_ptr<database> db, httpHandler inner) {
  return [db = std::move(db), inner = std::move(inner)](httpRequest& req, httpResponse& res) {
    return serveUnbanned(db, inner, req, res);
  };
}

}  // namespace qv
