/*
 * Deletes a player by handing an operation to the running world and turning its result into an
 * HTTP answer. The id is checked first, then the body is read, then the world is looked for, so a
 * bad id gets 404 even without a world. The coroutine waits twice: for the hand-over, then for the
 * operation's own reply.
 */
#include "web/player_deletion_http.hpp"

#include "database/identities.hpp"
#include "net/await.hpp"
#include "simulation/player_deletion_operation.hpp"
#include "web/router.hpp"
#include "web/routes.hpp"
#include "world/player_kick.hpp"
#include "world/state.hpp"
#include "world/world_runtime.hpp"

#include <memory>
#include <string>

namespace qv {

namespace {

awaitable<void> serveDeletePlayer(server* srv, httpRequest& req, httpResponse& res) {
  const auto id = decimalNumberOf(req.pathValue("character"));
  if (!id || *id == 0 || *id >= firstNPCID) {
    writeNotFound(res);
    co_return;
  }
  if (!co_await readBodyOrRefuse(req, res, maxRequestBody)) co_return;
  // A local shared pointer keeps the runtime alive across the awaits below.
  const std::shared_ptr<worldRuntime> world = srv->world;
  if (!world) {
    writePlainError(res, 503, "The game world is not running.");
    co_return;
  }
  const reply<error> answer;
  // The directory's inbox is a hand-over: the send may wait, so it runs on
  // the blocking pool.
  auto handOver = [world, op = playerDeletionOperation(*world, *id, answer, [srv](std::uint32_t player) {
                            return stopKickedStreams(*srv, {player, {}});
                          })]() mutable { return world->operations.send(std::move(op)); };
  error err = co_await offload(std::move(handOver));
  // A failed send is reported as a closed connection, and the wait is skipped because no operation
  // was accepted that could reply.
  if (err) err = closedConnection();
  if (!err) err = co_await asyncGet(answer);
  if (is(err, playerDoesNotExist())) {
    writeNotFound(res);
  } else if (err) {
    writePlainError(res, 500, err.message());
  } else {
    // The list says which player went.
    writeRedirect(req, res, srv->baseURL + "admin/players?deleted=" + std::to_string(*id), 303);
  }
}

}  // namespace

httpHandler deletePlayerHTTP(server& srv) {
  server* s = &srv;
  return [s](httpRequest& req, httpResponse& res) { return serveDeletePlayer(s, req, res); };
}

}  // namespace qv
