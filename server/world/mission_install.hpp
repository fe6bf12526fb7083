#pragma once
// The hand-over of a newly committed mission into a zone of its own: the
// mission's encounter NPCs and objective item leave the accepting zone for
// the mission world's new zone, which the world directory then starts.
#include "missions/accepted_mission.hpp"
#include "world/state.hpp"

#include <memory>
#include <vector>

namespace qv {

// `installMission`: makes an empty zone for the mission's private world,
// moves the spawned NPCs (with their saved copies) and the objective item
// (record, placement and world item) from `s` into it, and registers it with
// the world directory; answers that registration's error. Registering the
// mission world's scene waits for the mission geometry.
error installMission(server& s, const std::vector<std::shared_ptr<character>>& spawned,
                     const acceptedMission& mission);

}  // namespace qv
