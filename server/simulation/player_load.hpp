#pragma once
// The start-up read of the stored world into the process-wide server value:
// the world clock and identities, then every player with what completes its
// state (missions, running nanos, items, nano reservations, skill locks,
// teams). Every player is in memory from then on, online or not. Any failure
// stops the start-up; nothing is repaired.
#include "database/users.hpp"
#include "world/state.hpp"
#include "task/error.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

// Reads last_item_id, last_character_id, last_npc_id, game_seconds and
// clock_started of the world row into the server. A clock_started text that
// is not RFC 3339 leaves clockStarted zero and fails, after the rest was read.
error loadWorldClock(server& s);

// The steps of the subsystems above the zone state that the start-up read
// runs. The composition root fills them in; an empty member does the least
// its contract asks (named at each member).
struct userLoadSteps {
  // The accepted missions into `missionExpiry`. Empty: none are read.
  std::function<error(server&)> loadMissions;
  // The validation of a stored player's form. Empty: `validate` of userData
  // against the zone's game content (no mission playfields).
  std::function<error(server&, const userData&)> validateUser;
  // The running nano effects of the characters the SQL condition selects. Empty: none.
  std::function<error(server&, std::string_view condition)> restoreActiveNanos;
  // Items, placements and inventories. Empty: none are read.
  std::function<error(server&)> loadItems;
  // Ends the missions that expired by `now`. Empty: nothing ends.
  std::function<error(server&, wallTime now)> expireMissions;
  // Returns a player's reserved nano to its pool. Empty: nothing changes.
  std::function<error(server&, character&)> refundNanoReservation;
  // The stored skill locks. Empty: none.
  std::function<error(server&)> loadSkillLocks;
  // The stored teams. Empty: none.
  std::function<error(server&)> loadTeams;
};

// Reads the `characters` and `players` rows of every player, in id order,
// into the character table. A player's first periodic save comes (id mod 20)
// s after the load, spreading the players over the 20 s grid. Fails "player %d: %w" on a form that does not
// validate and "player %d: unknown resurrection terminal".
error loadPlayers(server& s, const userLoadSteps& steps);

// The whole start-up read of the players, in its fixed order; the first
// error is returned.
error loadUsers(server& s, const userLoadSteps& steps);

}  // namespace qv
