/*
 * Runs the statements that stamp a player's connection, find the player behind a browser
 * credential, check an admin session and walk the team members. Database failures come back as
 * errors, apart from a lookup that merely finds nothing.
 */
#include "database/account_queries.hpp"

#include "database/identities.hpp"
#include "database/value_forms.hpp"

#include <string>

namespace qv {

namespace {
constexpr std::string_view lastConnectedSQL = "UPDATE players SET last_connected_at = ?, present_at = ? WHERE id = ?";
constexpr std::string_view joinedDefaultSQL = "DELETE FROM unjoined_default_characters WHERE id = ?";

// One body for both overloads. With a transaction, the two statements take effect together with
// the caller's other writes.
template <typename Connection>
error recordLastConnectedOn(Connection& c, std::uint32_t player, wallTime now, std::int64_t presentAt) {
  if (error err = c.exec(lastConnectedSQL, formatDatabaseTime(now), presentAt, player)) return err;
  // A default character that joined is kept like every other.
  return c.exec(joinedDefaultSQL, player);
}
}  // namespace

error recordLastConnected(database& db, std::uint32_t player, wallTime now, std::int64_t presentAt) {
  return recordLastConnectedOn(db, player, now, presentAt);
}

error recordLastConnected(transaction& tx, std::uint32_t player, wallTime now, std::int64_t presentAt) {
  return recordLastConnectedOn(tx, player, now, presentAt);
}

// Gives 0 when no player matches. The ID bound keeps out NPCs, which share the table.
result<std::uint32_t> browserCredentialPlayer(database& db, std::string_view credentialHash) {
  auto id = db.queryValue<std::int64_t>(
      "SELECT id FROM characters WHERE browser_token_hash = ? AND id < ? ORDER BY id LIMIT 1",
      std::string(credentialHash), std::int64_t{firstNPCID});
  if (!id) return fail(id.error());
  return static_cast<std::uint32_t>(id->value_or(0));
}

// The comparison is strict: a session expiring at 1000 is over when `now` is 1000. The join drops
// sessions whose admin no longer exists.
result<bool> adminSessionLive(database& db, const std::array<std::uint8_t, 32>& tokenHash, std::int64_t now) {
  auto found = db.queryValue<std::int64_t>(
      "SELECT 1 FROM admin_sessions s JOIN admin_users u ON u.id = s.admin_id "
      "WHERE s.token_hash = ? AND s.expires_at > ?",
      tokenHash, now);
  if (!found) return fail(found.error());
  return found->has_value();
}

// Members of one team arrive consecutively, by position; a team without members yields no row.
error forEachTeamMember(database& db, const rowVisit& visit) {
  return db.forEach(
      "SELECT teams.id, revision, leader_id, loot_order, player_id FROM teams JOIN team_members ON "
      "team_id=teams.id ORDER BY teams.id, position",
      visit);
}

}  // namespace qv
