/*
 * Applies a browser account change to the stored rows and to the characters living in the zones as
 * one step. With a world runtime, the owners of the affected characters are looked up and grouped
 * by zone, each zone is parked and prepared, the change is persisted, and the release carries the
 * outcome back to the zones. A newly created character is handed to the directory only after all
 * of that succeeded. Without a runtime the same order, check, persist, apply, publish, runs
 * directly on the one server.
 */
#include "simulation/account_change.hpp"

#include "session/account_identities.hpp"
#include "session/new_player.hpp"
#include "simulation/zone_change.hpp"
#include "world/owner_road.hpp"
#include "world/state.hpp"

#include <algorithm>
#include <vector>

namespace qv {

namespace {

// The zones of one admission attempt, each with the affected characters it
// owns, in the order the characters were named.
struct accountZoneGroup {
  std::shared_ptr<zoneRuntime> zone;
  std::vector<std::uint32_t> players;
};

result<std::vector<accountZoneGroup>> accountOwners(worldRuntime& world, const std::vector<std::uint32_t>& players) {
  std::vector<accountZoneGroup> groups;
  for (const std::uint32_t player : players) {
    auto zone = findOwner(world, ownerKey::character(player));
    if (!zone && zone.error() == noOwner()) return fail(errorf("unknown world character {}", player));
    if (!zone) return fail(zone.error());
    // Characters sharing a zone join its group, so a zone is parked once: 7 and 9 in one zone give
    // a single group {7, 9}.
    auto same = std::ranges::find_if(groups, [&](const accountZoneGroup& g) { return g.zone == *zone; });
    if (same == groups.end()) {
      groups.push_back({*zone, {player}});
    } else {
      same->players.push_back(player);
    }
  }
  return groups;
}

// Hands a created character to the directory and waits for its arrival.
error publishAccountCharacter(worldRuntime& world, const std::shared_ptr<character>& created) {
  playerCreation creation{created, {}};
  // Taken before the move below, which gives the creation away.
  const auto answer = creation.reply;
  error err;
  if (world.playerCreations.send(std::move(creation))) {
    err = closedConnection();
  } else {
    const routeRef route = answer.get();
    if (!route) {
      err = error("no route for the new player");
    } else {
      // The route can be handed out before the arrival has finished, so its error is read only
      // after this wait.
      route->ready.wait();
      err = route->err;
    }
  }
  if (err) return wrapf(err, "publishing committed player {}: {}", created->id, err.message());
  return {};
}

}  // namespace

error changeAccount(worldRuntime& world, worldCoordinator& coordinator, browserAccountChange& change,
                    nanoseconds* stall) {
  std::vector<std::uint32_t> affected;
  if (change.current != 0) affected.push_back(change.current);
  // A created character has no owner to look up yet, and an unchanged target must not be listed
  // twice: current 7 and target 9 give {7, 9}, 7 and 7 give {7}, 0 and 9 give {9}.
  if (!change.created && change.target != change.current) affected.push_back(change.target);
  // An answer after the stored change is final: it is never retried.
  error afterCommit;
  const error err = untilOwnersStay([&]() -> error {
    // Every owner is looked up before any zone of the attempt is held.
    auto groups = accountOwners(world, affected);
    if (!groups) return groups.error();
    zoneChange held(world.clock);
    error attempt;
    for (accountZoneGroup& group : *groups) {
      auto part = std::make_shared<zoneParticipant>();
      auto command = std::make_shared<accountParticipant>(group.players, change.current, change.previous, part);
      attempt = held.park(group.zone, part, command, false);
      if (attempt) break;
    }
    // Still empty while the zones prepare; their apply steps share this vector, which is filled
    // only once the write succeeded and before the release.
    auto updates = std::make_shared<std::vector<accountIdentity>>();
    for (std::size_t i = 0; !attempt && i < held.size(); ++i) {
      attempt = held.prepare(i, [updates](server& zone) -> result<zoneApply> {
        return zoneApply([updates, &zone] {
          applyAccountIdentities(zone, *updates);
          return error{};
        });
      });
    }
    if (attempt) {
      held.release(attempt);
      if (stall) *stall = held.stall();
      return attempt;
    }
    const error written = persistAccountChange(coordinator, change);
    if (!written) *updates = accountIdentities(change);
    const std::vector<error> answers = held.release(written);
    if (stall) *stall = held.stall();
    afterCommit = written;
    // The first error wins: a failed write comes before any zone's answer, then the zones' answers
    // count in order.
    for (const error& answer : answers) {
      if (!afterCommit) afterCommit = answer;
    }
    return {};
  });
  if (err) return err;
  if (afterCommit) return afterCommit;
  if (change.created) return publishAccountCharacter(world, change.created);
  return {};
}

error applyBrowserAccountChange(server& s, worldCoordinator& coordinator, browserAccountChange& change) {
  if (s.world) {
    error err = changeAccount(*s.world, coordinator, change);
    if (!err) replaceAccountStreams(s, change);
    return err;
  }
  // Before the simulation starts the whole loaded world is this one value.
  const auto current = s.characters.find(change.current);
  // A current character must be loaded and still carry the previous token hash; 0 means there is
  // none to check.
  if (change.current != 0 &&
      (current == s.characters.end() || !current->second || current->second->browserTokenHash != change.previous)) {
    return browserSessionChanged();
  }
  if (!change.created && !s.characters.contains(change.target)) return browserBadLogin();
  // Stored first, so a failed write leaves the loaded characters unchanged.
  if (error err = persistAccountChange(coordinator, change)) return err;
  applyAccountIdentities(s, accountIdentities(change));
  if (change.created) publishBrowserPlayer(s, change.created);
  replaceAccountStreams(s, change);
  return {};
}

}  // namespace qv
