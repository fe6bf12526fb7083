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

namespace {

// The commit point: on the chat task, which forgets the player in the same
// step; a world without chat stores the plan (with the team departure) here.
error commitDeletion(worldCoordinator& coordinator, const std::shared_ptr<playerDeletion>& plan) {
  if (const auto chat = coordinator.chatService) {
    return chat->call(std::make_shared<deleteChatPlayer>(plan, coordinator.teamService));
  }
  return commitPlayerDeletion(nullptr, coordinator.databaseWriter, coordinator.teamService, plan);
}

}  // namespace

error deletePlayer(worldRuntime& world, worldCoordinator& coordinator, std::uint32_t player, nanoseconds* stall,
                   const deletionStreamStop& stopStreams) {
  auto first = snapshot(world);
  if (!first) return first.error();

  zoneChange change(world.clock);
  bool committed = false;
  error result;
  // Every way out releases the parked zones and joins their answers.
  const auto finish = [&](error err) {
    std::vector<error> errors{std::move(err)};
    for (error& zoneErr : change.release(committed ? error{} : error("player deletion abandoned"))) {
      errors.push_back(std::move(zoneErr));
    }
    if (stall) *stall = change.stall();
    return error::join(std::move(errors));
  };

  for (const auto& [playfield, zone] : first->zones) {
    if (error err = change.park(zone)) return finish(err);
  }
  auto second = snapshot(world);
  if (!second) return finish(second.error());
  if (second->arrivals != 0 || second->zones.size() != change.size()) return finish(characterChangedZone());

  auto plan = std::make_shared<playerDeletion>(player);
  if (error err = plan->load(*coordinator.db)) return finish(is(err, noRows()) ? playerDoesNotExist() : err);

  for (std::size_t i = 0; i < change.size(); ++i) {
    error err = change.prepare(i, [plan](server& zone) { return preparePlayerDeletion(zone, *plan); });
    if (err) return finish(err);
  }

  if (error err = commitDeletion(coordinator, plan)) return finish(err);
  committed = true;

  for (const std::uint32_t actor : plan->actors) {
    worldOwnership own{.id = actor, .zone = nullptr, .done = {}};
    const qv::signal done = own.done;
    if (error err = world.ownership.send(std::move(own))) {
      result = err;
      break;
    }
    done.wait();
  }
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
    return untilOwnersStay([&] { return deletePlayer(*w, coordinator, player, nullptr, stopStreams); });
  };
  op.finish = [answer](error err) { answer.set(std::move(err)); };
  return op;
}

error deletePlayerOperation(worldRuntime& world, std::uint32_t player) {
  reply<error> answer;
  if (world.operations.send(playerDeletionOperation(world, player, answer))) return closedConnection();
  return answer.get();
}

}  // namespace qv
