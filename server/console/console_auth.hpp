#pragma once
// What the sign-in pages share: the session token and its cookie, the
// password rule, hashing through the password hasher's per-address queue,
// and the two address rules of the console (a console login needs HTTPS
// unless it comes from this machine; the first administrator is set up from
// this machine or with the one-time setup token from the log).
#include "database/password_hasher.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "web/page.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::size_t adminUsernameMaxBytes = 64;
inline constexpr std::size_t passwordMaxBytes = 1024;
inline constexpr std::size_t passwordMinRunes = 5;
inline constexpr std::string_view passwordRuleText = "Use a password of at least 5 characters and at most 1024 bytes.";
inline constexpr std::string_view useHTTPSText = "Use HTTPS for the console.";
inline constexpr std::string_view loginBusyText = "Login busy; try again later.";
inline constexpr std::string_view hashingBusyText = "Password change busy; try again later.";
inline constexpr std::string_view setupRefusedText =
    "The first administrator can be set up only from this machine (http://127.0.0.1), or with the setup token "
    "that the server wrote to its log at start.";

// Characters of a password as Unicode code points (a byte that is not valid
// UTF-8 counts as one).
std::size_t passwordRunes(std::string_view password);
// Whether a new password keeps the rule: at least 5 characters, at most 1,024 bytes.
bool newPasswordAllowed(std::string_view password);
// A username with the white space around it removed.
std::string_view trimUsername(std::string_view name);

// Whether the request's TCP peer is this machine (127.0.0.1 or ::1). Only the
// socket's address counts, never a forwarding header.
bool loopbackPeer(const pageRequest& req);
// A loopback peer that forwards nobody else's request (no X-Forwarded-For or
// Forwarded header): a proxy on this machine does not make its clients local.
bool localClient(const pageRequest& req);
// Whether console logins are refused on this request: plain HTTP from a peer
// that is not this machine.
bool consoleNeedsHTTPS(const pageRequest& req);

// A new session token: 26 characters of A-Z and 2-7 (128 random bits).
result<std::string> newSessionToken();
// The `qv_admin` cookie: Path = base URL + "admin", Max-Age, HttpOnly,
// SameSite=Strict, and Secure when the request came over TLS.
std::string adminSessionCookie(std::string_view baseURL, std::string_view token, bool tls, std::int64_t maxAge);
// The clock's wall time in Unix seconds.
std::int64_t unixSeconds(const qv::clock& c);

// The one-time token that lets the first administrator be set up from
// another machine. Drawn at start while there is no administrator; used up by
// the first successful set-up.
class setupTokenBox {
 public:
  // Draws a token (an error when the random source fails).
  error draw();
  std::string token() const;
  // Whether `offered` is the token (in constant time); false when none is set.
  bool matches(std::string_view offered) const;
  void useUp();

 private:
  mutable std::mutex mu_;
  std::string token_;
};

}  // namespace qv
