#pragma once
// The plan of one player's deletion, or of a set of players removed
// together: which characters and items go, read from the world database,
// and the one transaction that removes them together with the writes the
// zones add while they prepare.
#include "database/database_writer.hpp"
#include "database/sql.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <map>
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
  explicit playerDeletion(std::uint32_t player) : id(player), players{player} {}
  // A set, stored by `removal` (set-form statements) with `updates` after it.
  playerDeletion(std::set<std::uint32_t> set, std::shared_ptr<databaseWrite> removal)
      : players(std::move(set)), removal(std::move(removal)) {}

  // Fills `credential`, `teamID`, `actors` and `items` from the database. A
  // player without a `players` row gives noRows().
  error load(database& db);
  // For a set: fills `actors`, `items` and `credentials` in a few set-form
  // reads; players without a row are left out of `players`.
  error loadSet(database& db);
  // Removes the items, the player's traces in other rows, runs `updates` in
  // order, then removes every actor; the first error is returned and rolls
  // everything back. A set runs `removal`, then `updates`.
  error persist(transaction& tx) override;

  std::uint32_t id = 0;                              // the one player; 0 for a set
  std::set<std::uint32_t> players;                   // every player that goes
  std::shared_ptr<databaseWrite> removal;            // a set's store
  std::map<std::uint32_t, std::string> credentials;  // a set's browser token hashes, where not empty
  std::uint32_t teamID = 0;                          // 0: no team
  std::string credential;                            // the browser token hash; empty for desktop players
  std::set<std::uint32_t> actors;                    // the player, its pets, the NPCs of its private mission worlds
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
