#pragma once
// Player ids that come back: a visitor launch's reserved id once its visitor
// never joined, and the id of a character without a password (an unadopted
// visitor, a default character of the login port) whose player has not been
// in the world for a long time and that is removed at a start.
#include "database/database_writer.hpp"
#include "database/sql.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qv {

// How long a character without a password is kept after its player was
// last in the world, counted on the world's own running time.
inline constexpr std::chrono::days passwordlessPlayerLifetime{30};
inline constexpr std::int64_t passwordlessPlayerLifetimeSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(passwordlessPlayerLifetime).count();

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

// A default character of the login port made in `tx`: removed at the next
// start unless its player joins first.
error markUnjoinedDefaultCharacter(transaction& tx, std::uint32_t id);

// The world's running time as stored: the newest of the world's own figure
// and any player's presence (a stop that never came stored neither late).
result<std::int64_t> storedWorldRunningSeconds(database& db);

// Raises the stored running time to `seconds` (never lowers it).
error raiseWorldRunningSeconds(transaction& tx, std::int64_t seconds);

// The same as a write of its own.
class worldRunningTimeWrite final : public databaseWrite {
 public:
  explicit worldRunningTimeWrite(std::int64_t s) : seconds(s) {}
  error persist(transaction& tx) override;
  std::int64_t seconds = 0;
};

// Up to `limit` characters without a password, in no team, whose player was
// last in the world at or before `lastPresent` (world running seconds) or
// that are default characters that never joined, the longest absent first.
result<std::vector<std::uint32_t>> absentPasswordlessPlayers(database& db, std::int64_t lastPresent, std::size_t limit);

// Where a character inside a removed owner's mission world goes: outside the
// mission's entrance `entrance` on its exterior playfield `playfield`.
struct missionReturnPlace {
  std::uint32_t playfield = 0;
  std::array<float, 3> position{};
  std::array<float, 4> rotation{0, 0, 0, 1};
};
using missionReturnLookup = std::function<result<missionReturnPlace>(std::uint32_t playfield, std::uint32_t entrance)>;

// The removal of a set of characters without a password in one transaction:
// their items (with what their backpacks hold), pets, mission worlds (with
// their NPCs, items and keys), their traces in other rows; the characters
// of other players stored inside those worlds go to the mission's return
// point; the ids come back. Set-form statements throughout, so a batch costs
// about what its rows do.
class passwordlessExpiry final : public databaseWrite {
 public:
  passwordlessExpiry(std::vector<std::uint32_t> i, missionReturnLookup r) : ids(std::move(i)), returns(std::move(r)) {}
  error persist(transaction& tx) override;
  std::vector<std::uint32_t> ids;
  missionReturnLookup returns;
  std::size_t removed = 0;  // filled by persist
  std::size_t moved = 0;    // characters moved out of a removed mission world
};

// Removes, at a start before the world is read, every character
// absentPasswordlessPlayers lists for passwordlessPlayerLifetime of the
// stored running time, `batch` per transaction. Answers how many went; a
// batch that fails is logged and the rest stays for the next start.
result<std::size_t> expireAbsentPasswordlessPlayers(database& db, const databaseWriter& writer,
                                                    const missionReturnLookup& returns, std::size_t batch = 2000);

}  // namespace qv
