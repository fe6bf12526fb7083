#pragma once
// What an acceptance puts into a new mission world before it is stored: the
// dungeon layout chosen by the seed, the passage doors between its rooms and
// the encounter NPCs placed on its floors. Zone task only.
#include "missions/accepted_mission.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <memory>
#include <string>
#include <vector>

namespace qv {

// The room library every mission dungeon is built from.
inline constexpr std::uint32_t missionRoomLibrary = 331;

// The layout bytes of a mission of `seed`: two rooms of the library on a
// 4 × 6 cell building, placed by the seed's parity.
result<std::string> missionLayoutBytes(std::uint32_t seed);

// `stageMissionDoors`: one door of the mission's passage door template per
// room link of its scene, in link order (ids come with the stored row).
// "unsupported mission passage door %d" for a template that is no door.
error stageMissionDoors(server& zone, acceptedMission& mission);

// `stageMissionEncounters`: the encounter NPCs of the mission, in encounter
// and position order, each with a reserved id, standing on the scene's floor
// (positions mirrored for an odd seed), not roaming. "unsupported mission
// encounter %s level %d", "invalid mission encounter position", "mission
// encounter has no floor at [x y z]".
result<std::vector<std::shared_ptr<character>>> stageMissionEncounters(server& zone, const acceptedMission& mission);

}  // namespace qv
