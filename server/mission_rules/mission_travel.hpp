#pragma once
// Where mission entrances and exits lead, and where a player found in a
// retired mission's world is put back.
#include "database/users.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <optional>

namespace qv {

struct acceptedMission;

// `missionDestination`: for a moving player of a ready later-layout client
// with no trade, shop, bank or equipment move open, the other side of the
// mission exit it stands at (within 2 m across and 8 m up or down), or of the
// entrance of the one running mission near it whose key it carries in its
// general inventory; none otherwise. "mission entrance does not lead into its
// exterior room" when the entry point misses the scene's entrance room.
result<std::optional<userData>> missionDestination(server& zone, const character& c, const worldClient& client);

struct statelPlace;
class sceneGeometry;

// The place outside entrance statel `entrance` of `playfield`: 2.5 m along
// its facing, turned as the statel is.
result<statelPlace> missionExitPlace(const sceneGeometry& geometry, std::uint32_t playfield, std::uint32_t entrance);

// `missionReturn`: the character outside the mission's entrance statel,
// 2.5 m along its facing, turned as the statel is.
result<userData> missionReturn(server& zone, const character& c, const acceptedMission& mission);

}  // namespace qv
