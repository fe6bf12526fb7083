#pragma once
// Player ids that come back: a visitor launch's reserved id once its visitor
// never joined, and the id of a character without a password (an unadopted
// visitor, a default character of the login port) whose player has not been
// in the world for a long time and that is removed at a start.
#include "database/database_writer.hpp"
#include "database/sql.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

// How long a character without a password is kept after its last world
// join; only characters that have joined at least once expire.
inline constexpr std::chrono::days passwordlessPlayerLifetime{30};

// Gives reserved ids back: each leaves the reservations and, unless a
// character is stored under it, joins the free ids.
class playerIDReturn final : public databaseWrite {
 public:
  explicit playerIDReturn(std::vector<std::uint32_t> i) : ids(std::move(i)) {}
  error persist(transaction& tx) override;
  std::vector<std::uint32_t> ids;
};

// The visitor stored under its reserved id: the reservation is used up.
class playerIDReservationUse final : public databaseWrite {
 public:
  explicit playerIDReservationUse(std::uint32_t i) : id(i) {}
  error persist(transaction& tx) override;
  std::uint32_t id;
};

// What a stop left reserved comes back (at a start, before any launch).
error returnUnusedPlayerIDReservations(transaction& tx);

// Up to `limit` characters without a password, in no team, whose player's
// last world join is before `before` (never-joined ones are not listed),
// the longest absent first.
result<std::vector<std::uint32_t>> absentPasswordlessPlayers(database& db, wallTime before, std::size_t limit);

// Removes, at a start before the world is read, the characters
// absentPasswordlessPlayers lists for `now` - passwordlessPlayerLifetime (all
// of them, `batch` per read), each with its items and traces, and gives
// their ids back. Answers how many went; a character whose removal fails is
// logged and kept.
result<std::size_t> expireAbsentPasswordlessPlayers(database& db, const databaseWriter& writer, wallTime now,
                                                    std::size_t batch = 1000);

}  // namespace qv
