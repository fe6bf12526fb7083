#pragma once
// Where mission entrances and exits lead, and where a player found in a
// retired mission's world is put back. The mission rules are not built yet,
// so the bodies do the least their contracts ask; they replace them.
#include "database/users.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <optional>

namespace qv {

struct acceptedMission;

// The other side of the mission entrance or exit the character stands at;
// none when it stands at neither.
result<std::optional<userData>> missionDestination(server& zone, const character& c, const worldClient& client);

// Where a character found in a retired mission's world is put back: outside
// the mission's entrance.
result<userData> missionReturn(server& zone, const character& c, const acceptedMission& mission);

}  // namespace qv
