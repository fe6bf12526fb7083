#pragma once
// The statements the console's pages run on the world database, named so that
// the console holds no SQL.
#include "database/sql.hpp"
#include "database/world_reads.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qv {

// What the player page shows of a stored player's account.
struct playerAccountFacts {
  bool adopted = false;  // has a password
  std::string lastIP;
  bool banned = false;
};

// The account facts of the stored player `id`, on a reading connection;
// noRows() when there is no such player.
result<playerAccountFacts> readPlayerAccount(database& db, std::uint32_t id);

// Every stored player in id order: id, name, title, playfield, last_ip,
// connected_seconds, last_connected_at (as stored).
error forEachStoredPlayer(database& db, const rowVisit& visit);

// The number of stored items.
result<std::optional<std::int64_t>> countItems(database& db);

}  // namespace qv
