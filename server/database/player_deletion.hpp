#pragma once
// The plan of one player's deletion: which characters and items go, read from
// the world database, and the one transaction that removes them together
// with the writes the zones add while they prepare.
#include "database/database_writer.hpp"
#include "database/sql.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The nano program that marks a character inside a private mission world.
inline constexpr std::uint32_t missionWorldNanoProgram = 157490;

class playerDeletion final : public databaseWrite {
 public:
  explicit playerDeletion(std::uint32_t player) : id(player) {}

  // Fills `credential`, `teamID`, `actors` and `items` from the database. A
  // player without a `players` row gives noRows().
  error load(database& db);
  // Removes the items, the player's traces in other rows, runs `updates` in
  // order, then removes every actor; the first error is returned and rolls
  // everything back.
  error persist(transaction& tx) override;

  std::uint32_t id = 0;
  std::uint32_t teamID = 0;        // 0: no team
  std::string credential;          // the browser token hash; empty for desktop players
  std::set<std::uint32_t> actors;  // the player, its pets, the NPCs of its private mission worlds
  std::set<std::uint32_t> items;
  std::vector<std::shared_ptr<databaseWrite>> updates;  // added by the zones while they prepare
  // The committed team departure (a teamWrite), set by the step that stores
  // the plan. Every copy of the plan shares the one slot, so the zones'
  // apply steps, prepared before the commit, find it.
  struct teamSlot {
    std::shared_ptr<databaseWrite> write;
  };
  std::shared_ptr<teamSlot> team = std::make_shared<teamSlot>();
};

// The first column of every row of `query`, whose one parameter is `player`.
result<std::set<std::uint32_t>> deletionIDs(database& db, std::string_view query, std::uint32_t player);

}  // namespace qv
