#pragma once
// The completion of a mission: its owner hands the objective in at the booth
// that issued it and is paid. Zone task only.
#include "mission_rules/mission_retirement.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <memory>
#include <span>

namespace qv {

// `returnMission`: the 56-byte use message naming the objective (in the
// inventory or in a backpack) and the booth. A well-formed request of a
// ready, living owner takes the use sequence; the objective, the booth's
// place and requirements, the credit limit and room for the reward are
// checked, then the mission is retired as completed with `retire` and the
// answer, what the retirement queued, the new credits and the completion
// notice are sent together. A refusal answers 2 (and feedback 33 when the
// reward has no room).
error returnMission(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message,
                    const missionRetireOperation& retire);

}  // namespace qv
