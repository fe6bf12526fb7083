#pragma once
// The hand-over of a newly committed mission into a zone of its own: the
// mission's encounter NPCs and objective item leave the accepting zone for
// the mission world's new zone, which the world directory then starts.
#include "missions/accepted_mission.hpp"
#include "world/state.hpp"
#include "world/zone_runtime.hpp"

#include <memory>
#include <vector>

namespace qv {

// `installMission`: registers the mission world's scene (when the world has
// scene geometry without it), makes an empty zone for the mission's private world,
// moves the spawned NPCs (with their saved copies) and the objective item
// (record, placement and world item) from `s` into it, and registers it with
// the world directory; answers the error of either registration.
error installMission(server& s, const std::vector<std::shared_ptr<character>>& spawned, const acceptedMission& mission);

// `missionJournalUpdate`: the owner's copy of a changed mission, delivered to
// the zone that holds the owner; every mission of the owner with that id is
// replaced. Nothing when the owner is not there; never fails, sends nothing.
class missionJournalUpdate final : public zoneCommand {
 public:
  explicit missionJournalUpdate(acceptedMission m) : mission(std::move(m)) {}
  error execute(server& zone) override;
  const acceptedMission mission;
};

}  // namespace qv
