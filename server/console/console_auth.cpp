/*
 * Implements the small rules that the sign-in pages build on: counting and limiting passwords,
 * telling a local peer from a remote one, and making tokens and cookies. The setup token box draws
 * its value from the same generator as the sessions, and its mutex guards each access to the
 * stored token.
 */
#include "console/console_auth.hpp"

#include "task/text.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>

#include <fmt/core.h>

namespace qv {

std::size_t passwordRunes(std::string_view password) {
  std::size_t n = 0;
  while (!password.empty()) {
    char32_t r = 0;
    const std::size_t len = decodeUTF8(password, r);
    // Advances at least one byte even when nothing could be decoded; otherwise the loop would
    // never end.
    password.remove_prefix(len == 0 ? 1 : len);
    ++n;
  }
  return n;
}

bool newPasswordAllowed(std::string_view password) {
  // The byte limit is tested first, so at most 1024 bytes are ever decoded for counting.
  return password.size() <= passwordMaxBytes && passwordRunes(password) >= passwordMinRunes;
}

std::string_view trimUsername(std::string_view name) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const auto first = name.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // For "  bob " first is 2 and the last kept index is 4, giving a length of 3.
  return name.substr(first, name.find_last_not_of(space) - first + 1);
}

bool loopbackPeer(const pageRequest& req) { return req.remote.ip == "127.0.0.1" || req.remote.ip == "::1"; }

bool localClient(const pageRequest& req) {
  return loopbackPeer(req) && req.header("X-Forwarded-For").empty() && req.header("Forwarded").empty();
}

bool consoleNeedsHTTPS(const pageRequest& req) { return !req.tls && !loopbackPeer(req); }

result<std::string> newSessionToken() {
  std::uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(error("session token: random source failed"));
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string token;
  unsigned buffer = 0;
  int bits = 0;
  for (const std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    // Takes five bits per character from the top of the unread bits. The 128 bits give 25
    // characters and leave 3 bits, which the line after the loop pads with zeros into the 26th.
    while (bits >= 5) {
      token += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) token += alphabet[(buffer << (5 - bits)) & 31];
  return token;
}

std::string adminSessionCookie(std::string_view baseURL, std::string_view token, bool tls, std::int64_t maxAge) {
  return fmt::format("qv_admin={}; Path={}admin; Max-Age={}; HttpOnly; SameSite=Strict{}", token, baseURL, maxAge,
                     tls ? "; Secure" : "");
}

std::int64_t unixSeconds(const qv::clock& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.wallNow().time_since_epoch()).count();
}

error setupTokenBox::draw() {
  auto t = newSessionToken();
  if (!t) return t.error();
  std::lock_guard lock(mu_);
  token_ = std::move(*t);
  return {};
}

std::string setupTokenBox::token() const {
  std::lock_guard lock(mu_);
  return token_;
}

bool setupTokenBox::matches(std::string_view offered) const {
  std::lock_guard lock(mu_);
  // Without the empty test, an empty offer would match a box that is undrawn or used up.
  // CRYPTO_memcmp also needs both sides to have the same length.
  if (token_.empty() || offered.size() != token_.size()) return false;
  return CRYPTO_memcmp(offered.data(), token_.data(), token_.size()) == 0;
}

void setupTokenBox::useUp() {
  std::lock_guard lock(mu_);
  token_.clear();
}

}  // namespace qv
