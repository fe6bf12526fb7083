/*
 * The requesters' side of the world directory. Most helpers pack a request with a reply, send it
 * through a channel of the runtime and block until the answer comes; a failed send becomes the
 * closed-connection error. The rest starts and stops the handle, runs account work without a
 * directory, and enters new players in a zone.
 */
#include "world/world_runtime.hpp"

#include "task/thread.hpp"

#include "database/identities.hpp"
#include "world/owner_road.hpp"

#include <algorithm>

namespace qv {

const error& serverFull() {
  static const error e("Server full. Please try again later.");
  return e;
}

worldRuntime::worldRuntime(const qv::clock& c, std::shared_ptr<const worldHooks> h)
    : inbox_(std::make_shared<directoryInbox>(0, c)), hooks(std::move(h)), clock(c) {}

worldRuntime::~worldRuntime() {
  stopping.close();
  joinUnlessSelf(thread_);
}

void worldRuntime::stop() {
  stopping.close();
  // Without a started thread there is no directory to close `done`, and the wait would never end.
  if (thread_.joinable()) done.wait();
}

std::shared_ptr<missionOperationChannel> worldRuntime::missionChannel() const {
  // The channel shares the inbox only, so holding it doesn't keep the runtime alive.
  return std::make_shared<directoryChannel<directoryChannels::missionOperations>>(inbox_);
}

result<std::shared_ptr<zoneRuntime>> lookupRoute(worldRuntime& world, std::uint32_t player, bool admission) {
  auto zone = findOwner(world, ownerKey::character(player), admission);
  // A missing route is a success with a null zone here, so callers must test both; `owner` turns
  // the same case into an error.
  if (!zone && zone.error() == noOwner()) return std::shared_ptr<zoneRuntime>();
  return zone;
}

result<std::shared_ptr<zoneRuntime>> owner(worldRuntime& world, std::uint32_t player) {
  auto zone = findOwner(world, ownerKey::character(player));
  if (!zone && zone.error() == noOwner()) return fail(errorf("unknown world character {}", player));
  return zone;
}

result<worldSnapshot> snapshot(worldRuntime& world) {
  qv::reply<worldSnapshot> answer;
  if (world.snapshots.send(answer)) return fail(closedConnection());
  return answer.get();
}

error operate(worldRuntime& world, std::function<error(worldCoordinator&)> run) {
  qv::reply<error> answer;
  // `finish` holds a copy of the reply that the caller waits on. Calling this from inside another
  // operation's `run` would block both, since operations don't overlap.
  worldOperation op{std::move(run), [answer](error err) { answer.set(std::move(err)); }};
  if (world.operations.send(std::move(op))) return closedConnection();
  return answer.get();
}

error accountOperation(server& s, std::function<error(worldCoordinator&)> run) {
  if (s.world) return operate(*s.world, std::move(run));
  // Made once and kept in the server for later calls. The NPC value is at least `firstNPCID` - 1,
  // even when `nextNPC` is 0.
  if (!s.identities) s.identities = newWorldIdentities(s.nextItem, std::max(s.nextNPC, firstNPCID) - 1);
  worldCoordinator coordinator;
  static_cast<worldServices&>(coordinator) = s;
  coordinator.browserCreations = std::exchange(s.browserCreations, {});
  error err = run(coordinator);
  // Handed back even when `run` returned an error; while it runs, the server's own table is empty.
  s.browserCreations = std::move(coordinator.browserCreations);
  return err;
}

error createMission(worldRuntime& world, std::unique_ptr<server> state, const acceptedMission& mission) {
  missionCreation creation{mission, std::move(state), {}};
  // Copied first, because the send moves `creation` away.
  const auto answer = creation.reply;
  if (world.missionCreations.send(std::move(creation))) return closedConnection();
  return answer.get();
}

error zoneNewPlayer::execute(server& zone) {
  // Every zone shares the one collision world.
  if (!player->geometry) player->geometry = zone.geometry;
  zone.characters[player->id] = player;
  noteTraces(zone, *player);
  // Runs after the character is in the zone's table, so the hook can find it there.
  if (publish_) publish_(zone, player);
  if (zone.zone) {
    zone.zone->players[player->id] = player;
    zone.zone->presenceDirty.push_back(player->id);
  }
  return {};
}

}  // namespace qv
