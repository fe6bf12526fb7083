/*
 * Deletes one player while every zone stands still, so that the database and the zones change
 * together or not at all. The steps run in a fixed order: park the zones, load the plan, let each
 * zone prepare its part of that shared plan, commit, then forget the owners and stop the streams.
 * Every exit after the zone change is made releases the zones with the outcome, which tells them
 * whether to apply or to drop what they prepared.
 */
#include "simulation/player_deletion_operation.hpp"

#include "database/player_deletion.hpp"
#include "session/player_deletion.hpp"
#include "chat_rules/player_deletion_chat.hpp"
#include "simulation/zone_change.hpp"
#include "world/owner_road.hpp"

#include <vector>

namespace qv {

const error& playerDoesNotExist() {
  static const error e("player does not exist");
  return e;
}

error commitDeletionPlan(worldCoordinator& coordinator, const std::shared_ptr<playerDeletion>& plan) {
  if (const auto chat = coordinator.chatService) {
    return chat->call(std::make_shared<deleteChatPlayer>(plan, coordinator.teamService));
  }
  return commitPlayerDeletion(nullptr, coordinator.databaseWriter, coordinator.teamService, plan);
}

error parkEveryZone(worldRuntime& world, zoneChange& change) {
  auto first = snapshot(world);
  if (!first) return first.error();
  for (const auto& [playfield, zone] : first->zones) {
    if (error err = change.park(zone)) return err;
  }
  // Parked, the world may not have moved on meanwhile: nobody between
  // zones, no zone made or ended.
  auto second = snapshot(world);
  if (!second) return second.error();
  // With three zones parked and four in the second snapshot, a zone appeared meanwhile and is
  // still running, so the attempt ends here.
  if (second->arrivals != 0 || second->zones.size() != change.size()) return characterChangedZone();
  return {};
}

error forgetOwners(worldRuntime& world, const std::set<std::uint32_t>& actors) {
  for (const std::uint32_t actor : actors) {
    worldOwnership own{.id = actor, .zone = nullptr, .done = {}};
    // Taken before the move below, which gives the request away; waiting on it makes each removal
    // finish before the next is sent.
    const qv::signal done = own.done;
    if (error err = world.ownership.send(std::move(own))) return err;
    done.wait();
  }
  return {};
}

error deletePlayer(worldRuntime& world, worldCoordinator& coordinator, std::uint32_t player, nanoseconds* stall,
                   const deletionStreamStop& stopStreams) {
  zoneChange change(world.clock);
  bool committed = false;
  // Every way out releases the parked zones and joins their answers.
  const auto finish = [&](error err) {
    // The flag decides the zones' answer, so it must be set straight after the commit and before
    // any later return.
    std::vector<error> errors{std::move(err)};
    for (error& zoneErr : change.release(committed ? error{} : error("player deletion abandoned"))) {
      errors.push_back(std::move(zoneErr));
    }
    if (stall) *stall = change.stall();
    return error::join(std::move(errors));
  };

  if (error err = parkEveryZone(world, change)) return finish(err);

  auto plan = std::make_shared<playerDeletion>(player);
  if (error err = plan->load(*coordinator.db)) return finish(is(err, noRows()) ? playerDoesNotExist() : err);

  for (std::size_t i = 0; i < change.size(); ++i) {
    error err = change.prepare(i, [plan](server& zone) { return preparePlayerDeletion(zone, *plan); });
    if (err) return finish(err);
  }

  if (error err = commitDeletionPlan(coordinator, plan)) return finish(err);
  committed = true;

  // The deletion stands from here on: a failure is reported but undoes nothing and skips no later
  // step. If both this and the stream stop fail, the first error is kept.
  error result = forgetOwners(world, plan->actors);
  if (!plan->credential.empty()) coordinator.browserCreations.erase(plan->credential);
  if (stopStreams) {
    if (error err = stopStreams(player); err && !result) result = err;
  }
  return finish(result);
}

worldOperation playerDeletionOperation(worldRuntime& world, std::uint32_t player, reply<error> answer,
                                       deletionStreamStop stopStreams) {
  // The directory runs the operation while it runs, so the plain reference holds.
  worldOperation op;
  op.run = [w = &world, player, stopStreams = std::move(stopStreams)](worldCoordinator& coordinator) {
    // Each attempt builds its own zone change and plan, so nothing carries over from a failed one.
    return untilOwnersStay([&] { return deletePlayer(*w, coordinator, player, nullptr, stopStreams); });
  };
  op.finish = [answer](error err) { answer.set(std::move(err)); };
  return op;
}

error deletePlayerOperation(worldRuntime& world, std::uint32_t player) {
  reply<error> answer;
  // A failed send returns at once, since no operation would be left to fill the answer.
  if (world.operations.send(playerDeletionOperation(world, player, answer))) return closedConnection();
  return answer.get();
}

}  // namespace qv
