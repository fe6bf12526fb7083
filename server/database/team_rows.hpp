#pragma once
// The statements of a stored team change, run inside the writer's
// transaction, named so that the team write holds no SQL.
#include "database/sql.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <optional>

namespace qv {

// The stored revision of a team; none when the row is gone.
result<std::optional<std::uint64_t>> storedTeamRevision(transaction& tx, std::uint32_t team);

// Whether the player is a member of any stored team.
result<bool> storedTeamMember(transaction& tx, std::uint32_t player);

// Raises the world's team revision by one and answers the new value.
result<std::uint64_t> raiseTeamRevision(transaction& tx);

// Rewrites leader, loot order and revision of a stored team; fails unless
// exactly one row changed.
error updateTeamRow(transaction& tx, std::uint32_t team, std::uint32_t leader, std::uint32_t lootOrder,
                    std::uint64_t revision);

// Inserts a new team row and answers its id.
result<std::uint32_t> insertTeamRow(transaction& tx, std::uint32_t leader, std::uint32_t lootOrder,
                                    std::uint64_t revision);

// Deletes a team's roster rows; answers how many went.
result<std::int64_t> deleteTeamRoster(transaction& tx, std::uint32_t team);

// Inserts one roster row; answers how many rows it inserted.
result<std::int64_t> insertTeamMember(transaction& tx, std::uint32_t player, std::uint32_t team,
                                      std::uint32_t position);

// Deletes a team row (its roster goes by the cascade); answers how many went.
result<std::int64_t> deleteTeamRow(transaction& tx, std::uint32_t team);

}  // namespace qv
