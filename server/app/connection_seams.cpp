#include "app/connection_seams.hpp"

#include "database/passwordless_pace.hpp"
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
  s->passwordlessCharacters = limits.passwordlessCharacters;
  s->idle = limits.idle;
  s->refusals = limits.refusals;
  s->tasks = srv.tasks;
  s->admissions = srv.loginAdmissions;
  s->worldPort = static_cast<std::uint16_t>(srv.worldPort);
  s->clk = srv.clock;
  if (srv.db) {
    s->db = srv.db;
    if (srv.passwordHasher) s->hasher = *srv.passwordHasher;
    // In a running world the character is stored through the writer, in a
    // group with whatever else is due, and awaited without holding a thread;
    // the hand-over to the directory follows, and a join waits for its zone,
    // not the list. Before the world runs it is made on the spot.
    s->createSyntheticPlayer = [&srv](bool mayBlock) -> std::optional<reply<result<userData>>> {
      if (srv.world && srv.statTables) return submitSyntheticPlayer(srv.databaseWriter, srv.statTables, mayBlock);
      if (!mayBlock) return std::nullopt;
      reply<result<userData>> made;
      made.set(createSyntheticPlayer(srv));
      return made;
    };
    s->placeSyntheticPlayer = [&srv](const userData& made) -> error {
      const std::shared_ptr<worldRuntime> world = srv.world;
      if (!world || !srv.statTables) return {};
      return placeSyntheticPlayer(*world, *srv.statTables, made.ID);
    };
  }
  return s;
}

connHandler loginConnectionHandler(server& srv, std::shared_ptr<addressBudget> newCharacters,
                                   std::shared_ptr<rateCeiling> passwordless) {
  // The view is built per connection: the registry is made after the handler.
  // The limits are shared by every connection of the port.
  if (!newCharacters) {
    newCharacters = std::make_shared<addressBudget>(*srv.clock, defaultCharacterBurst, defaultCharacterRefill,
                                                    addressNesting::networks);
  }
  if (!passwordless) passwordless = passwordlessCharacterCeiling(*srv.clock);
  const loginLimits limits{std::move(newCharacters), std::move(passwordless),
                           std::make_shared<idleCloser>(*srv.clock, loginIdleLimit),
                           std::make_shared<refusalLog>(*srv.clock, refusalLogWindow)};
  return [&srv, limits](std::shared_ptr<netConn> conn) {
    return loginHandler(loginServicesOf(srv, limits))(std::move(conn));
  };
}

connHandler worldConnectionHandler(server& srv) { return worldPortHandler(srv); }

}  // namespace qv
