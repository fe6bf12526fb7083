#include "web/player_limit_guard.hpp"

#include "net/await.hpp"
#include "session/player_limit.hpp"
#include "web/admin_gate.hpp"
#include "world/world_runtime.hpp"

namespace qv {

namespace {

// True when it has answered the request itself.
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

awaitable<void> serveUnlessFull(std::shared_ptr<const worldServices> services, httpHandler inner, httpRequest& req,
                                httpResponse& res) {
  // Not awaited inside a condition: g++ 12 miscompiles that in coroutines.
  const bool answered = co_await rejectFull(*services, req, res);
  if (answered) co_return;
  co_await inner(req, res);
}

}  // namespace

httpHandler playerLimitCheck(std::shared_ptr<const worldServices> services, httpHandler inner) {
  return [services = std::move(services), inner = std::move(inner)](httpRequest& req, httpResponse& res) {
    return serveUnlessFull(services, inner, req, res);
  };
}

}  // namespace qv
