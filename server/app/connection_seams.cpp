#include "app/connection_seams.hpp"

#include "task/address_budget.hpp"
#include "net/idle_closer.hpp"
#include "session/synthetic_player.hpp"
#include "worldport/world_connection.hpp"
#include "world/state.hpp"

// The handlers built here return awaitables, so their definition is needed.
#include <boost/asio/awaitable.hpp>

namespace qv {

std::shared_ptr<const loginServices> loginServicesOf(server& srv, const loginLimits& limits) {
  auto s = std::make_shared<loginServices>();
  s->characterBudget = limits.characterBudget;
  s->idle = limits.idle;
  s->refusals = limits.refusals;
  s->tasks = srv.tasks;
  s->admissions = srv.loginAdmissions;
  s->worldPort = static_cast<std::uint16_t>(srv.worldPort);
  if (srv.db) {
    s->db = srv.db;
    if (srv.passwordHasher) s->hasher = *srv.passwordHasher;
    // The creation is a world operation that waits for the store and the
    // new character's zone: it never runs without blocking.
    s->createSyntheticPlayer = [&srv](bool mayBlock) -> std::optional<reply<result<userData>>> {
      if (!mayBlock) return std::nullopt;
      reply<result<userData>> made;
      made.set(createSyntheticPlayer(srv));
      return made;
    };
  }
  return s;
}

connHandler loginConnectionHandler(server& srv, std::shared_ptr<addressBudget> newCharacters) {
  // The view is built per connection: the registry is made after the handler.
  // The limits are shared by every connection of the port.
  if (!newCharacters) {
    newCharacters = std::make_shared<addressBudget>(*srv.clock, defaultCharacterBurst, defaultCharacterRefill);
  }
  const loginLimits limits{std::move(newCharacters), std::make_shared<idleCloser>(*srv.clock, loginIdleLimit),
                           std::make_shared<refusalLog>(*srv.clock, refusalLogWindow)};
  return [&srv, limits](std::shared_ptr<netConn> conn) {
    return loginHandler(loginServicesOf(srv, limits))(std::move(conn));
  };
}

connHandler worldConnectionHandler(server& srv) { return worldPortHandler(srv); }

}  // namespace qv
