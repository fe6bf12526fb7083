#pragma once
// The directory of teams the world directory starts with the world, and the
// identity of a team as it sees it.
#include "world/world_runtime.hpp"

#include <cstdint>
#include <map>
#include <memory>

namespace qv {

struct playerTeam;

// Starts the directory of teams over the teams by id; none while there is none.
std::shared_ptr<teamDirectory> newTeamDirectory(const databaseWriter& writer,
                                                std::map<std::uint32_t, box<playerTeam>> teams);

// The identity of a team (0: none, so no player counts as in a team).
std::uint32_t teamIdentity(const playerTeam& team);

}  // namespace qv
