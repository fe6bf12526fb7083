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

// Every `missions` row in id order, with its passage doors. Fails on database
// errors, "mission %d has unsupported item reward", "mission %d layout: %w"
// and "invalid saved mission door %d".
result<std::vector<std::shared_ptr<acceptedMission>>> readMissions(database& db, const gameContent& content);

// The mission world of `mission` made ready for players; fails when its
// layout does not decode.
error prepareMissionWorld(const acceptedMission& mission);

// `validateFields`, then `validate` for a playfield of the game content;
// any other playfield must be the private world of one of `missions`, whose
// world is prepared, else "playfield has no active mission assignment".
error validateUser(const userData& u, const gameContent& content,
                   const std::vector<std::shared_ptr<acceptedMission>>& missions);

}  // namespace qv
