#include "web/player_limit_guard.hpp"

#include "net/await.hpp"
#include "session/player_limit.hpp"
#include "web/admin_gate.hpp"
#include "world/world_runtime.hpp"

#include <fmt/format.h>

namespace qv {

namespace {

constexpr std::uint32_t firstNPCID = 1'000'000;

}  // namespace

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
  auto id = services.db->queryValue<std::int64_t>(
      "SELECT id FROM characters WHERE browser_token_hash = ? AND id < ? ORDER BY id LIMIT 1", std::string(credential),
      std::int64_t{firstNPCID});
  if (!id) return fail(id.error());
  return static_cast<std::uint32_t>(id->value_or(0));
}

awaitable<bool> rejectFull(const worldServices& services, httpRequest& req, httpResponse& res) {
  const std::shared_ptr<playerLimit> limit = services.playerLimit;
  if (!full(limit, 0)) co_return false;
  const std::string credential = browserCredential(req);
  const auto lookup = [&services, credential] { return browserPlayerID(services, credential); };
  const result<std::uint32_t> player = co_await offload(lookup);
  if (!player) {
    writePlainError(res, 500, player.error().message());
    co_return true;
  }
  if (!full(limit, *player)) co_return false;
  res.setHeader("Cache-Control", "no-store");
  writePlainError(res, 503, serverFull().message());
  co_return true;
}

}  // namespace qv
