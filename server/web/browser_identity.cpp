#include "web/browser_identity.hpp"

#include "database/account_queries.hpp"
#include "web/admin_gate.hpp"
#include "world/browser_visitors.hpp"

#include <fmt/format.h>

namespace qv {

std::string browserCredential(const httpRequest& req) {
  const auto cookie = requestCookie(req, browserCookieName);
  if (!cookie) return {};
  std::string hex;
  hex.reserve(64);
  for (std::uint8_t b : sessionTokenHash(*cookie)) hex += fmt::format("{:02x}", b);
  return hex;
}

result<std::uint32_t> browserPlayerID(const worldServices& services, std::string_view credential) {
  if (credential.empty()) return 0u;
  if (!services.db) return fail(databaseClosed());
  return browserCredentialPlayer(*services.db, credential);
}

result<std::uint32_t> browserSessionID(const worldServices& services, std::string_view credential) {
  const result<std::uint32_t> player = browserPlayerID(services, credential);
  if (!player || *player != 0) return player;
  if (credential.empty() || !services.browserVisitors) return 0u;
  return services.browserVisitors->lookup(std::string(credential));
}

}  // namespace qv
