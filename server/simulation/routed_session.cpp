/*
 * Joins one connection to the zone that holds its character. joinWorldClient runs three parts in
 * order: prepareJoin creates a character still pending from a browser launch, joinRoad describes
 * the request to the owning zone, and joined keeps the zone that answered. A caller driving the
 * road itself must keep that order, since the road can only find a character that has been
 * created.
 */
#include "simulation/routed_session.hpp"

#include "session/browser_launch.hpp"
#include "session/player_limit_client.hpp"
#include "world/owner_road.hpp"

namespace qv {

bool routedWorldSession::joinNeedsPreparation(const worldClient& client) const {
  // The null check must stay ahead of pendingLaunch, which dereferences the visitors.
  // launchBrowserCharacter dereferences them unchecked and relies on this test.
  return !client.browserTokenHash.empty() && world->browserVisitors &&
         pendingLaunch(*world->browserVisitors, client.browserTokenHash) != 0;
}

error routedWorldSession::prepareJoin(const std::shared_ptr<worldClient>& client, std::uint32_t player) {
  return joinNeedsPreparation(*client) ? launchBrowserCharacter(client, player) : error{};
}

std::unique_ptr<ownerRoad> routedWorldSession::joinRoad(const std::shared_ptr<worldClient>& client,
                                                        std::uint32_t player) const {
  // Client and player are captured by value, because the road outlives this call.
  ownerAsk ask{.command = [client, player](const ownerPlace&) { return std::make_shared<zoneJoin>(client, player); },
               .admission = true};
  return std::make_unique<ownerRoad>(*world, ownerKey::character(player), std::move(ask));
}

error routedWorldSession::joined(const ownerAnswer& answer, std::uint32_t player) {
  if (answer.err == noOwner()) return errorf("unknown world character {}", player);
  // The zone that answered holds the session even when its join failed.
  if (answer.zone) zone = answer.zone;
  return answer.err;
}

error routedWorldSession::joinWorldClient(const std::shared_ptr<worldClient>& client, std::uint32_t player) {
  if (error err = prepareJoin(client, player)) return err;
  const std::unique_ptr<ownerRoad> road = joinRoad(client, player);
  return joined(reachOwner(*road), player);
}

// Creates the character of a pending browser launch, as one world operation,
// so that the admission after it finds the new route.
error routedWorldSession::launchBrowserCharacter(const std::shared_ptr<worldClient>& client, std::uint32_t player) {
  worldRuntime& w = *world;
  return operate(w, [&w, client, player](worldCoordinator& coordinator) -> error {
    // Checked again inside the operation: an earlier one may have completed this launch in the
    // meantime.
    if (pendingLaunch(*w.browserVisitors, client->browserTokenHash) != player) return {};
    if (!admit(coordinator.playerLimit, *client)) return serverFull();
    auto made = completeBrowserLaunch(coordinator, player, *client);
    if (!made || !*made) {
      // From the admission on, every failing exit gives the place back. A null character without
      // an error does so too but counts as success, and the join then looks for a route.
      release(coordinator.playerLimit, *client);
      return made ? error{} : made.error();
    }
    playerCreation creation{*made, {}};
    const auto answer = creation.reply;
    error err;
    if (w.playerCreations.send(std::move(creation))) {
      err = closedConnection();
    } else {
      const routeRef route = answer.get();
      // The directory hands out the route before the zone has answered; err may be read only once
      // ready is closed.
      route->ready.wait();
      err = route->err;
    }
    if (err) release(coordinator.playerLimit, *client);
    return err;
  });
}

}  // namespace qv
