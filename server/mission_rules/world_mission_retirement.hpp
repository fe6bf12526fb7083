#pragma once
// A zone's share of a mission retirement that spans zones: the commands the
// world's coordinator parks each zone with (the source zone runs the request's
// own handler, the others just wait), and the preparation it hands each parked
// zone. The zone prepares its part on copies, and applies it only once the one
// batch of every zone's writes has committed. Zone task only, apart from the
// records the coordinator shares.
#include "mission_rules/mission_retirement.hpp"
#include "missions/accepted_mission.hpp"
#include "task/error.hpp"
#include "world/zone_change.hpp"
#include "world/zone_runtime.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

namespace qv {

// What is being retired.
struct missionRetirementInput {
  acceptedMission mission;
  bool completed = false;
  bool expired = false;
};

// One zone's part, shared by its command and the coordinator. `input` is
// set before the zone is parked (the source zone sets it itself, before
// closing `held`); `write` once the zone has prepared.
struct missionParticipant {
  std::shared_ptr<zoneParticipant> part = std::make_shared<zoneParticipant>();
  missionRetirementInput input;
  bool primary = false;
  std::shared_ptr<itemWrite> write;
  // Zone task only: where the apply step queues, and what it answers.
  combatOutbox* outbox = nullptr;
  missionTeleports teleports;
};

// The preparation the coordinator hands a parked zone: the zone's part of
// the retirement with the mission's key list; its write is kept in the
// participant, its apply step runs once the batch committed.
zonePrepare missionPreparation(std::shared_ptr<missionParticipant> participant, std::set<std::uint32_t> credentials);

// `retire` of a participant: parks the zone, prepares and applies when told
// to; for an expiry the owner's connection here hears of it. The decision's
// error when nothing was applied.
result<missionTeleports> retireParticipant(server& zone, missionParticipant& participant, combatOutbox& outbox);

// A zone that holds keys of the mission (or its world): takes part, then
// sends what its clients are to hear.
class missionParticipantCommand final : public zoneCommand {
 public:
  explicit missionParticipantCommand(std::shared_ptr<missionParticipant> p) : participant(std::move(p)) {}
  error execute(server& zone) override;
  const std::shared_ptr<missionParticipant> participant;
};

// The zone that handed the request over (or holds the owner of an expired
// mission): runs the abandon or objective return with a retire operation
// that takes part as the primary zone; an expiry takes part at once.
class missionSourceCommand final : public zoneCommand {
 public:
  missionSourceCommand(std::shared_ptr<zonePacket> p, std::optional<acceptedMission> e,
                       std::shared_ptr<missionParticipant> primary)
      : packet(std::move(p)), expired(std::move(e)), participant(std::move(primary)) {}
  error execute(server& zone) override;
  const std::shared_ptr<zonePacket> packet;
  const std::optional<acceptedMission> expired;
  const std::shared_ptr<missionParticipant> participant;
};

}  // namespace qv
