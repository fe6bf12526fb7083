#pragma once
// The statements of a stored team change, run inside the writer's
// transaction, named so that the team write holds no SQL.
#include "database/sql.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <optional>
#include <vector>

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

// What a team kill's loot is decided by.
struct teamLootRow {
  std::uint32_t lootOrder = 0;
  std::uint32_t leader = 0;
  std::uint32_t alphaCursor = 0;  // the member last made looter in turn; 0 none
};

// The loot order, leader and cursor of a stored team; none when the row is gone.
result<std::optional<teamLootRow>> storedTeamLoot(transaction& tx, std::uint32_t team);

// A team's members by name without regard to ASCII case, equal names by id.
result<std::vector<std::uint32_t>> alphabeticalTeamRoster(transaction& tx, std::uint32_t team);

// Stores the member last made looter in turn; fails unless exactly one row changed.
error updateTeamAlphaCursor(transaction& tx, std::uint32_t team, std::uint32_t member);

}  // namespace qv
