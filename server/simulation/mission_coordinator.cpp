#include "simulation/mission_coordinator.hpp"

#include "database/database_writer.hpp"
#include "database/mission_rows.hpp"
#include "mission_rules/world_mission_retirement.hpp"
#include "simulation/zone_change.hpp"

#include <optional>
#include <set>
#include <vector>

namespace qv {

namespace {

// The catalog's copy of the mission, or none once it is gone.
result<std::optional<acceptedMission>> catalogMission(worldRuntime& world, std::uint32_t id) {
  missionLookup query;
  query.id = id;
  const auto answer = query.reply;
  if (world.missionLookups.send(std::move(query))) return fail(closedConnection());
  std::vector<acceptedMission> found = answer.get();
  if (found.empty()) return std::optional<acceptedMission>();
  return std::optional<acceptedMission>(std::move(found.front()));
}

result<std::vector<std::shared_ptr<zoneRuntime>>> participantZones(worldRuntime& world, std::uint32_t missionWorld,
                                                                   std::vector<std::uint32_t> entities) {
  missionParticipantsQuery query;
  query.world = missionWorld;
  query.entities = std::move(entities);
  const auto answer = query.reply;
  if (world.missionParticipants.send(std::move(query))) return fail(closedConnection());
  return answer.get();
}

}  // namespace

error retireMissionAcrossZones(worldRuntime& world, worldCoordinator& coordinator, const missionOperation& op,
                               nanoseconds* stall) {
  std::shared_ptr<zoneRuntime> source = op.zone;
  std::optional<acceptedMission> expired;
  if (op.expired) {
    auto current = catalogMission(world, op.expired->id);
    if (!current) return current.error();
    if (!*current) return {};
    expired = std::move(*current);
    auto zone = owner(world, expired->owner);
    if (!zone) return zone.error();
    source = *zone;
  }
  if (!source) return error("mission operation without a zone");
  if (!coordinator.db) return error("the world has no database");

  auto primary = std::make_shared<missionParticipant>();
  primary->primary = true;
  zoneChange change(world.clock);
  // The source zone parks only once its handler has chosen to retire; a
  // request it ignores or refuses ends here with the handler's answer.
  if (error err = change.park(source, primary->part,
                              std::make_shared<missionSourceCommand>(op.packet, expired, primary), false))
    return err;
  if (!change.parked(*source)) return {};
  const acceptedMission mission = primary->input.mission;

  // Every zone holding a key, until a pass finds no new one: keys in parked
  // zones cannot move meanwhile.
  std::vector<std::shared_ptr<missionParticipant>> participants{primary};
  std::set<const zoneRuntime*> known{source.get()};
  error err;
  for (bool added = true; added && !err;) {
    added = false;
    auto holders = missionCredentialOwners(*coordinator.db, mission.id);
    if (!holders) {
      err = holders.error();
      break;
    }
    holders->push_back(mission.owner);
    auto zones = participantZones(world, mission.world, std::move(*holders));
    if (!zones) {
      err = zones.error();
      break;
    }
    for (const auto& zone : *zones) {
      if (!zone || !known.insert(zone.get()).second) continue;
      auto participant = std::make_shared<missionParticipant>();
      participant->input = primary->input;
      if (error parked =
              change.park(zone, participant->part, std::make_shared<missionParticipantCommand>(participant), false)) {
        err = parked;
        break;
      }
      if (!change.parked(*zone)) continue;
      participants.push_back(participant);
      added = true;
    }
  }

  std::set<std::uint32_t> credentials;
  if (!err) {
    auto keys = missionCredentials(*coordinator.db, mission.id);
    if (keys) credentials = std::move(*keys);
    else err = keys.error();
  }
  if (err) {
    (void)change.release(err);
    if (stall) *stall = change.stall();
    return err;
  }

  // Zone after zone, each on its own task; every failure is kept.
  std::vector<error> failures;
  for (std::size_t i = 0; i < participants.size(); ++i)
    if (error prepared = change.prepare(i, missionPreparation(participants[i], credentials)))
      failures.push_back(prepared);
  err = error::join(std::move(failures));

  if (!err) {
    // The primary's write changes the mission row, which the write refuses
    // while any key row remains: it goes last.
    std::vector<std::shared_ptr<databaseWrite>> writes;
    for (std::size_t i = 1; i < participants.size(); ++i) writes.push_back(participants[i]->write);
    writes.push_back(primary->write);
    databaseBatch batch(std::move(writes));
    err = commitWrite(coordinator, batch);
  }

  const std::vector<error> answers = change.release(err);
  if (stall) *stall = change.stall();
  if (err) return err;
  for (const error& answer : answers)
    if (answer) return answer;
  return {};
}

}  // namespace qv
