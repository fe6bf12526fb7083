/*
 * Fills the server value from the open database before the world is split into zones.
 * loadWorldClock takes the single world row, loadPlayers turns each player row into a checked
 * character, and loadUsers runs the whole sequence, in which later steps lean on tables that
 * earlier ones filled. Work that belongs to other subsystems arrives as optional functions in
 * userLoadSteps. An error goes straight up, so a failed load leaves the tables partly filled.
 */
#include "simulation/player_load.hpp"

#include "database/value_forms.hpp"
#include "database/world_reads.hpp"
#include "gamedata/load.hpp"
#include "missions/accepted_mission.hpp"
#include "world/character_record.hpp"

#include <fmt/core.h>

#include <string>

namespace qv {

namespace {

// The world has population definitions that are not loaded.
bool populationDormant(const server& s) { return s.populations && !s.populationLoaded; }

}  // namespace

error loadWorldClock(server& s) {
  if (!s.db) return databaseClosed();
  std::string started;
  error err = readWorldRow(*s.db, [&](const statement& row) -> error {
    return row.scan(s.nextItem, s.nextCharacter, s.nextNPC, s.gameSeconds, started);
  });
  if (err) return err;
  auto parsed = parseRFC3339(started);
  s.clockStarted = parsed ? *parsed : wallTime{};
  return parsed ? error() : parsed.error();
}

error loadPlayers(server& s, const userLoadSteps& steps) {
  if (!s.db) return databaseClosed();
  const gameContent& content = gameTables(s);
  // One instant for every player, so that equal ids modulo 20 share a save time.
  const wallTime now = s.clock->wallNow();
  return s.db->forEach(playerLoadQuery(), [&](const statement& row) -> error {
    // The column numbers follow the query: 0 is the id, the record is scanned from 1 on, and 116
    // holds the connected seconds. A column added to the record moves that last number.
    auto read = row.column<std::uint32_t>(0);
    if (!read) return read.error();
    const std::uint32_t id = *read;
    characterRecord rec;
    if (error err = scanRecord(row, 1, rec)) return err;
    auto connected = row.column<std::int64_t>(116);
    if (!connected) return connected.error();
    rec.Profile.ID = id;
    auto c = std::make_shared<character>(characterFromRecord(*s.statTables, rec));
    // Both counters start equal, so no connected time counts as unsaved yet.
    c->connectedSeconds = *connected;
    c->savedConnectedSeconds = *connected;
    c->geometry = s.geometry;
    const userData form = userDataOf(*s.statTables, *c);
    error invalid = steps.validateUser ? steps.validateUser(s, form) : validate(form, content);
    if (invalid) return wrapf(invalid, "player {}: {}", id, invalid);
    // Zero means no terminal was chosen and passes unchecked.
    if (c->resurrectionTerminal != 0 && !content.Insurance.Scanners.contains(c->resurrectionTerminal))
      return errorf("player {}: unknown resurrection terminal", id);
    // Id 45 is due 5 s after the load (45 % 20), id 60 at once.
    c->nextPositionSave = now + std::chrono::seconds(id % 20);
    noteTraces(s, *c);
    s.characters[id] = std::move(c);
    // Keeps the counter from falling below a loaded id: a stored 90 with player 120 becomes 120.
    if (s.nextCharacter < id) s.nextCharacter = id;
    return {};
  });
}

error loadUsers(server& s, const userLoadSteps& steps) {
  // Missions come before the players because the validation of a player may consult them.
  if (steps.loadMissions)
    if (error err = steps.loadMissions(s)) return err;
  if (error err = loadPlayers(s, steps)) return err;
  if (steps.restoreActiveNanos)
    if (error err = steps.restoreActiveNanos(s, playerNanosFilter())) return err;
  if (steps.loadItems)
    if (error err = steps.loadItems(s)) return err;
  for (const auto& mission : s.missionExpiry) {
    if (!mission || mission->completed) continue;
    // Missions go with their owner, so the owner is a loaded player.
    auto owner = s.characters.find(mission->owner);
    // The character shares the mission object with missionExpiry; it is not a copy.
    if (owner != s.characters.end() && owner->second) owner->second->missions.push_back(mission);
  }
  // While the population sleeps, expired missions stay in the table.
  if (!populationDormant(s) && steps.expireMissions)
    if (error err = steps.expireMissions(s, s.clock->wallNow())) return err;
  if (steps.refundNanoReservation) {
    for (auto& [id, c] : s.characters) {
      if (!c || c->npc || c->nanoReserved == 0) continue;
      if (error err = steps.refundNanoReservation(s, *c)) return err;
    }
  }
  if (steps.loadSkillLocks)
    if (error err = steps.loadSkillLocks(s)) return err;
  if (steps.loadTeams)
    if (error err = steps.loadTeams(s)) return err;
  return {};
}

}  // namespace qv
