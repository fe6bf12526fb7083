#pragma once
// The statements on players' accounts, teams and console sessions that rule
// and web code run, named so that their callers hold no SQL.
#include "database/sql.hpp"
#include "database/world_reads.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace qv {

// Stores when a player last connected: the wall time `now` (shown to the
// console) and its presence `presentAt` on the world's running time (alone,
// or inside a write's transaction).
error recordLastConnected(database& db, std::uint32_t player, wallTime now, std::int64_t presentAt);
error recordLastConnected(transaction& tx, std::uint32_t player, wallTime now, std::int64_t presentAt);

// The lowest player whose browser credential hash is `credentialHash`; 0 when none.
result<std::uint32_t> browserCredentialPlayer(database& db, std::string_view credentialHash);

// Whether a console session with this token hash exists, belongs to an admin
// user and expires after `now`.
result<bool> adminSessionLive(database& db, const std::array<std::uint8_t, 32>& tokenHash, std::int64_t now);

// Every team member in team then position order: team id, revision, leader,
// loot order, member.
error forEachTeamMember(database& db, const rowVisit& visit);

}  // namespace qv
