#pragma once
// Player ids that come back: a visitor launch's reserved id once its visitor
// never joined, and the id of a character without a password (an unadopted
// visitor, a default character of the login port) whose player has not been
// in the world for a long time, removed while the world runs.
#include "database/database_writer.hpp"
#include "database/sql.hpp"
#include "database/users.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace qv {

// How long a character without a password is kept after its player was
// last in the world, counted on the world's own running time.
inline constexpr std::chrono::days passwordlessPlayerLifetime{30};
inline constexpr std::int64_t passwordlessPlayerLifetimeSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(passwordlessPlayerLifetime).count();

// The ids a character without a password may take at all: every id below
// the ones kept for named characters.
inline constexpr std::int64_t passwordlessIDRange = std::int64_t{playerIDLimit} - namedPlayerIDReserve;
// Below this many free passwordless ids the longest absent characters
// without a password give theirs back before their 30 days are up.
inline constexpr std::int64_t passwordlessIDReserve = passwordlessIDRange / 10;
// Never given back under pressure: a character absent less than this.
inline constexpr std::chrono::hours passwordlessReclaimMinimumAbsence{24};
inline constexpr std::int64_t passwordlessReclaimMinimumAbsenceSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(passwordlessReclaimMinimumAbsence).count();

// How far a stored presence may run ahead of the stored running time and
// still count. Every presence is stored in the transaction that raises the
// running time to it, and the running time is stored at least every few
// minutes besides, so an honest row is never ahead by more than a
// checkpoint's lag; an hour leaves room for that and for a file of a
// release that stored the running time only at its stop.
inline constexpr std::chrono::hours presenceRunningTimeMargin{1};
inline constexpr std::int64_t presenceRunningTimeMarginSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(presenceRunningTimeMargin).count();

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

// A default character of the login port made in `tx`: given back by the
// world's next expiry pass unless its player joins first.
error markUnjoinedDefaultCharacter(transaction& tx, std::uint32_t id);

// A character without a password made in `tx` counts as present at the
// stored running time, so it is given back in time even if it never joins.
error markPasswordlessPresence(transaction& tx, std::uint32_t id);

// The world's running time as stored: the world's own figure, raised by a
// player's presence only within presenceRunningTimeMargin of it. A presence
// further ahead is not believed: it is reported, and nothing that counts
// absences may run on this figure (`trusted` is false).
struct storedRunningTime {
  std::int64_t seconds = 0;
  bool trusted = true;
  std::size_t aheadCount = 0;     // presences beyond the margin
  std::uint32_t aheadPlayer = 0;  // the furthest ahead of them
  std::int64_t aheadSeconds = 0;  // and its presence
};
// A present_at that is not a whole number fails naming its player.
result<storedRunningTime> readStoredRunningTime(database& db);
// The seconds alone.
result<std::int64_t> storedWorldRunningSeconds(database& db);

// How many ids a character without a password can still take, as
// allocatePlayerID reckons them: those never handed out plus those given
// back, less the named reserve.
result<std::int64_t> freePasswordlessIDs(database& db, std::int64_t limit = playerIDLimit,
                                         std::int64_t namedReserve = namedPlayerIDReserve);

// How many ids a named character can still take: those never handed out
// and those given back (the reserve included: it is theirs).
result<std::int64_t> freeNamedIDs(database& db, std::int64_t limit = playerIDLimit);

// Raises the stored running time to `seconds` (never lowers it).
error raiseWorldRunningSeconds(transaction& tx, std::int64_t seconds);

// The same as a write of its own.
class worldRunningTimeWrite final : public databaseWrite {
 public:
  explicit worldRunningTimeWrite(std::int64_t s) : seconds(s) {}
  error persist(transaction& tx) override;
  std::int64_t seconds = 0;
};

// Up to `limit` characters without a password (team members too: they go
// with a team departure): first (with `unjoined`) the default characters that
// never joined made in an earlier run, then those whose player was last in
// the world at or before `lastPresent` (world running seconds), the longest
// absent first.
result<std::vector<std::uint32_t>> absentPasswordlessPlayers(database& db, std::int64_t lastPresent, std::size_t limit,
                                                             bool unjoined = true);

// Of `ids`, listed a while ago, those that may still go as
// absentPasswordlessPlayers would list them now, each with its team (0: none)
// and its stored presence (a zone that holds a later one has seen its player
// since).
struct expirablePlayer {
  std::uint32_t team = 0;
  std::int64_t presentAt = 0;
};
result<std::map<std::uint32_t, expirablePlayer>> expirablePasswordlessPlayers(database& db,
                                                                              const std::set<std::uint32_t>& ids,
                                                                              std::int64_t lastPresent, bool unjoined);

// At a start: the default characters that never joined so far were made in
// an earlier run.
error markEarlierRunsUnjoined(database& db);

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

}  // namespace qv
