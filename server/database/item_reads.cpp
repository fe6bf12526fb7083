/*
 * Supplies the queries of the item read at start-up. One returns a single value, the others pass
 * their rows one by one to the caller's visitor and return the error of the walk. Visitors scan by
 * position, so the column order of each SELECT must stay in step with them.
 */
#include "database/item_reads.hpp"

namespace qv {

result<std::optional<std::uint32_t>> readLastItemID(database& db) {
  return db.queryValue<std::uint32_t>("SELECT last_item_id FROM world WHERE id=1");
}

error forEachDepletedResource(database& db, const rowVisit& visit) {
  return db.forEach("SELECT resource_id FROM resource_depletions", visit);
}

error forEachItemRow(database& db, const rowVisit& visit) {
  return db.forEach("SELECT id, type, template, quality, count, ammo FROM items", visit);
}

error forEachPlayerInventoryRow(database& db, const rowVisit& visit) {
  return db.forEach(
      "SELECT id, credits, map_options, map_area_1, map_area_2, clan_tokens, syndicate_tokens FROM players", visit);
}

error forEachLearnedNano(database& db, const rowVisit& visit) {
  return db.forEach("SELECT player_id, nano_id FROM learned_nanos ORDER BY player_id, nano_id", visit);
}

// The EXISTS column gives 0 for a NULL corpse_id as well, because comparing an id with NULL never
// matches.
error forEachItemLocation(database& db, const rowVisit& visit) {
  return db.forEach(
      "SELECT item_id, player_id, bank_player_id, backpack_id, corpse_id, mission_id, resource_id, position_x, "
      "position_y, position_z, slot, reclaim_at, EXISTS(SELECT 1 FROM npcs WHERE id=corpse_id AND has_corpse) "
      "FROM item_locations",
      visit);
}

}  // namespace qv
