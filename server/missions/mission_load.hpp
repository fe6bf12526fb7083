#pragma once
// The stored accepted missions read at start, and the check of a stored or
// edited player's position that lets a private mission playfield stand when
// an active mission owns it.
#include "database/sql.hpp"
#include "database/users.hpp"
#include "missions/accepted_mission.hpp"
#include "task/error.hpp"

#include <memory>
#include <vector>

namespace qv {

struct gameContent;
class sceneGeometry;
struct missionScene;

// Every `missions` row in id order, with its passage doors. Fails on database
// errors, "mission %d has unsupported item reward", "mission %d layout: %w"
// and "invalid saved mission door %d".
result<std::vector<std::shared_ptr<acceptedMission>>> readMissions(database& db, const gameContent& content);

// `prepareMissionWorld`: the registered scene of the mission's private world,
// registered first from its layout when the geometry has none yet. Fails when
// the layout does not decode or the registration is refused. Without a
// geometry only the layout is checked (and no scene answered).
result<std::shared_ptr<const missionScene>> prepareMissionWorld(sceneGeometry* geometry,
                                                                const acceptedMission& mission);

// `validateFields`, then `validate` for a playfield of the game content;
// any other playfield must be the private world of one of `missions`, whose
// world is prepared, else "playfield has no active mission assignment".
error validateUser(const userData& u, const gameContent& content,
                   const std::vector<std::shared_ptr<acceptedMission>>& missions, sceneGeometry* geometry = nullptr);

}  // namespace qv
