/*
 * Writes a live player's state to the database and brings the in-memory saved copies up to date
 * after a successful commit. Profile and position saves run at once on the caller's thread, while
 * join records go through the database writer when there is one. In that case the client's output
 * can be held back until the writer's reply arrives.
 */
#include "world/player_saves.hpp"

#include "database/account_queries.hpp"
#include "database/bans.hpp"
#include "database/player_write.hpp"
#include "net/client_output.hpp"
#include "task/log.hpp"
#include "world/character_record.hpp"

namespace qv {

error saveUser(server& s, character& c) {
  playerProfile current = profile(*s.statTables, c);
  // Position is not compared, so a player who has only moved causes no write here.
  if (current == c.savedProfile && c.nanoReserved == c.savedVitals.NanoReserved) return {};
  playerProfileWrite write(record(*s.statTables, c));
  if (auto err = commitWrite(s, write)) return err;
  wallTime now = s.clock->wallNow();
  // A saved profile id of 0 marks a player never stored, so this test must precede the assignment
  // of savedProfile below. Later saves leave savedPosition alone, so the periodic checkpoint still
  // notices that the player has moved.
  if (c.savedProfile.ID == 0) {
    c.savedPosition = currentPosition(c);
    c.savedVitals = vitals(c);
    c.nextPositionSave = now + s.random->durationBelow(std::chrono::seconds(20));
  }
  c.savedProfile = std::move(current);
  c.savedVitals = vitals(c);
  return {};
}

error savePosition(server& s, character& c) {
  playerPositionWrite write;
  write.record = record(*s.statTables, c);
  write.effects = c.activeNanos;
  write.now = s.clock->wallNow();
  write.updatePosition = true;
  if (auto err = commitWrite(s, write)) return err;
  c.savedPosition = currentPosition(c);
  c.savedVitals = vitals(c);
  return {};
}

std::optional<std::string> addressHost(std::string_view address) {
  // For "[ab]:80" the closing bracket is at index 3, a colon must follow at 4, and the two
  // characters from index 1 give "ab". A further colon after that rejects the address.
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return {};
    if (address.find(':', close + 2) != std::string_view::npos) return {};
    return std::string(address.substr(1, close - 1));
  }
  auto colon = address.find(':');
  // Without brackets exactly one colon is allowed, so a bare IPv6 address yields nothing instead
  // of being cut at its first colon.
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) return {};
  return std::string(address.substr(0, colon));
}

namespace {

// The host savePlayerIP stores for `address`.
std::optional<std::string> storedHost(std::string_view address) {
  auto host = addressHost(address);
  if (!host) return {};
  // Stored in the one text form in which addresses are compared (the chat
  // login, the bans); a host that is no literal address stays as it is.
  if (std::string ip = canonicalIP(*host); !ip.empty()) host = std::move(ip);
  return host;
}

}  // namespace

error savePlayerIP(server& s, std::uint32_t id, std::string_view address) {
  auto host = storedHost(address);
  if (!host) return {};
  if (!s.db) return databaseClosed();
  return recordPlayerAddress(*s.db, id, *host);
}

reply<error> submitJoinRecords(server& s, std::uint32_t id, wallTime now, std::int64_t presentAt,
                               std::optional<std::string_view> address) {
  if (s.databaseWriter) {
    return s.databaseWriter.submit(
        std::make_shared<joinRecordWrite>(id, now, presentAt, address ? storedHost(*address) : std::nullopt));
  }
  reply<error> done;
  // The address is stored only after the connection time was recorded; the first error is the one
  // the reply carries.
  error err = s.db ? recordLastConnected(*s.db, id, now, presentAt) : databaseClosed();
  if (!err && address) err = savePlayerIP(s, id, *address);
  done.set(std::move(err));
  return done;
}

bool holdOutputUntilStored(worldClient& client, const reply<error>& recorded) {
  // An answered reply returns before hold() is tried, so the output is not held without a callback
  // to release it.
  if (recorded.ready() || !client.output->hold()) return false;
  // Captures copies instead of the client reference, because the callback may run after this
  // function has returned.
  recorded.onReady([recorded, output = client.output, conn = client.conn, player = client.id] {
    const std::optional<error> stored = recorded.tryGet();
    // A reply without a value counts as a failure, just like a stored error, and is logged as a
    // closed connection.
    if (!stored || *stored) {
      logf("Join of character {} not stored: {}", player, stored ? *stored : closedConnection());
      if (conn) output->disconnect(*conn);
    }
    // Runs on success and failure alike, since held output needs its release; on failure the
    // disconnect comes first.
    output->release();
  });
  return true;
}

}  // namespace qv
