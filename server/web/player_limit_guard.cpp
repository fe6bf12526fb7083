/*
 * Wraps a handler so that a full world turns browsers away before the handler runs. A first check
 * without a character lets requests through cheaply; only when it fails is the browser's character
 * looked up on the blocking pool and checked again.
 */
#include "web/player_limit_guard.hpp"

#include "net/await.hpp"
#include "session/player_limit.hpp"
#include "web/admin_gate.hpp"
#include "world/world_runtime.hpp"

namespace qv {

namespace {

// True when it has answered the request itself.
awaitable<bool> rejectFull(const worldServices& services, const httpHandler& refused, httpRequest& req,
                           httpResponse& res) {
  const std::shared_ptr<playerLimit> limit = services.playerLimit;
  if (!full(limit, 0)) co_return false;
  const std::string credential = browserCredential(req);
  // Capturing `services` by reference relies on `serveUnlessFull`, whose frame owns the shared
  // pointer until this coroutine ends.
  const auto lookup = [&services, credential] { return browserPlayerID(services, credential); };
  const result<std::uint32_t> player = co_await offload(lookup);
  if (!player) {
    writePlainError(res, 500, player.error().message());
    co_return true;
  }
  if (!full(limit, *player)) co_return false;
  res.setHeader("Cache-Control", "no-store");
  writePlainError(res, 503, serverFull().message());
  // Runs last so that it can replace the plain body already written.
  if (refused) co_await refused(req, res);
  co_return true;
}

// The handlers and services are taken by value so that the coroutine frame owns them while
// suspended.
awaitable<void> serveUnlessFull(std::shared_ptr<const worldServices> services, httpHandler inner, httpHandler refused,
                                httpRequest& req, httpResponse& res) {
  // Not awaited inside a condition: g++ 12 miscompiles that in coroutines.
  const bool answered = co_await rejectFull(*services, refused, req, res);
  if (answered) co_return;
  co_await inner(req, res);
}

}  // namespace

httpHandler playerLimitCheck(std::shared_ptr<const worldServices> services, httpHandler inner, httpHandler refused) {
  return [services = std::move(services), inner = std::move(inner), refused = std::move(refused)](
             httpRequest& req, httpResponse& res) { return serveUnlessFull(services, inner, refused, req, res); };
}

}  // namespace qv
