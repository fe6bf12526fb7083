/*
 * Binds the loading functions of the combat, mission, item and team code to the members of
 * userLoadSteps. The functions capture nothing and work on the server they are given, so the
 * returned value can be kept or copied freely; loadUsers decides the order in which they run.
 */
#include "simulation/startup_read.hpp"

#include "combat/nano_persistence.hpp"
#include "combat/skill_locks.hpp"
#include "mission_rules/mission_retirement.hpp"
#include "missions/mission_load.hpp"
#include "teams/teams.hpp"
#include "world/item_load.hpp"

namespace qv {

userLoadSteps startupLoadSteps() {
  userLoadSteps steps;
  steps.loadMissions = [](server& s) -> error {
    if (!s.db) return databaseClosed();
    auto missions = readMissions(*s.db, gameTables(s));
    if (!missions) return missions.error();
    // Appends to the table without clearing it, so a second run would list the missions twice.
    for (auto& m : *missions) s.missionExpiry.push_back(std::move(m));
    return {};
  };
  steps.validateUser = [](server& s, const userData& u) {
    // Reads missionExpiry, so loadMissions has to run before the first player is validated.
    return validateUser(u, gameTables(s), s.missionExpiry, s.geometry.get());
  };
  steps.restoreActiveNanos = [](server& s, std::string_view condition) { return restoreActiveNanos(s, condition); };
  steps.refundNanoReservation = [](server& s, character& c) { return refundNanoReservation(s, c); };
  steps.loadSkillLocks = [](server& s) { return loadSkillLocks(s); };
  steps.loadItems = [](server& s) { return loadItems(s); };
  steps.loadTeams = [](server& s) { return loadTeams(s); };
  // Before any client is connected: nobody is told.
  steps.expireMissions = [](server& s, wallTime now) {
    // The outbox is dropped on return, along with whatever the expiry put in it.
    combatOutbox outbox;
    return expireMissions(s, now, outbox);
  };
  return steps;
}

}  // namespace qv
