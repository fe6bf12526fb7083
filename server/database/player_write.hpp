#pragma once
// The two writes of a player's stored character. Profile changes are rare
// and written at once, verified, with the vitals; position and vitals change
// all the time and are written without a read-back, together with the
// character's running nano effects.
#include "stats/active_nano.hpp"
#include "database/database_writer.hpp"
#include "database/persistence.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// Makes sure both rows exist, updates the 105 profile-and-vitals columns,
// raises world.last_character_id to the id and reads the row back; a
// mismatch fails with "character %d profile and resources were not saved: %w".
class playerProfileWrite final : public databaseWrite {
 public:
  explicit playerProfileWrite(characterRecord record) : record(std::move(record)) {}
  error persist(transaction& tx) override;

  characterRecord record;
};

// Optionally the connected time and the presence, optionally the 20
// position-and-vitals columns, and always the active nanos measured from `now`.
class playerPositionWrite final : public databaseWrite {
 public:
  error persist(transaction& tx) override;

  characterRecord record;
  std::vector<activeNano> effects;
  wallTime now{};
  bool updatePosition = false;
  std::int64_t connectedSeconds = 0;
  bool updateConnectedTime = false;
  std::int64_t presentAt = -1;  // the players' present_at and, at least, the world's running time; -1: neither
};

// Replaces the character's active_nanos rows by `effects` (times measured
// from `now`), leaving unchanged rows alone, and verifies them.
error writeActiveNanos(transaction& tx, std::uint32_t characterID, const std::vector<activeNano>& effects,
                       wallTime now);

// A character's stored nano and nano reservation.
struct storedNanoBalance {
  std::uint32_t nano = 0;
  std::uint32_t reserved = 0;
};

// Reads a character's stored nano balance; noRows() when it is missing.
result<storedNanoBalance> readNanoBalance(transaction& tx, std::uint32_t id);

// Sets a character's nano and nano reservation; answers the rows changed.
result<std::int64_t> updateNanoBalance(transaction& tx, std::uint32_t id, std::uint32_t nano, std::uint32_t reserved);

// Upserts the (player, skill) lock; exactly one row must change.
error writeSkillLock(transaction& tx, std::uint32_t player, std::uint32_t skill, wallTime until);

// The `characters` row of a new player from the record (with the given
// password salt and hash), then its `players` row with a new creation stamp.
error insertPlayerRows(transaction& tx, std::uint32_t id, const characterRecord& r, const blob& salt, const blob& hash);
// Raises world.last_character_id and world.last_item_id to at least the
// given ids; a missing world row fails with noRows().
error raiseStoredIdentities(transaction& tx, std::uint32_t player, std::uint32_t lastItem);

// Inserts a new player: its `characters` row from the record (with the given
// password salt and hash; empty for a character proven by being made on the
// spot) and its `players` row, then raises world.last_character_id to the id.
error insertNewPlayer(transaction& tx, std::uint32_t id, const characterRecord& r, const blob& salt, const blob& hash);

// Stores `host` as the player's last address, unless it already is (alone,
// or inside a write's transaction).
error recordPlayerAddress(database& db, std::uint32_t id, const std::string& host);
error recordPlayerAddress(transaction& tx, std::uint32_t id, const std::string& host);

// What a world join stores of the player, as one write for the writer's
// groups: when it connected (recordLastConnected) and, for a connection with
// an address, from where (recordPlayerAddress).
class joinRecordWrite final : public databaseWrite {
 public:
  joinRecordWrite(std::uint32_t id, wallTime at, std::int64_t presentAt, std::optional<std::string> host)
      : id(id), at(at), presentAt(presentAt), host(std::move(host)) {}
  error persist(transaction& tx) override;

  std::uint32_t id;
  wallTime at;
  std::int64_t presentAt;  // on the world's running time
  std::optional<std::string> host;
};

}  // namespace qv
