#pragma once
// The statements of the console's sign-in: administrators, their sessions,
// and the password of a player set from the console, named so that the
// console's pages hold no SQL. Every statement runs straight on the handle
// (not through the database writer); session tokens are stored only as
// their SHA-256.
#include "database/sql.hpp"
#include "task/error.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv {

using sessionTokenDigest = std::array<std::uint8_t, 32>;

// How long a console session lives from its login, in seconds (12 hours).
inline constexpr std::int64_t adminSessionSeconds = 43200;

// Whether no administrator exists yet (the first one is then set up).
result<bool> adminSetupMode(database& db);

// Inserts the first administrator, in one statement that inserts only while
// there is none, so that of two racing set-ups exactly one wins. Answers the
// new id, nullopt when an administrator existed already.
result<std::optional<std::int64_t>> insertFirstAdmin(database& db, std::string_view username,
                                                     std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> hash);

// Inserts another administrator; nullopt when the name is taken (names
// compare without case).
result<std::optional<std::int64_t>> insertAdmin(database& db, std::string_view username,
                                                std::span<const std::uint8_t> salt, std::span<const std::uint8_t> hash);

struct adminCredentials {
  std::int64_t id = 0;
  blob salt;
  blob hash;
};
// The administrator of a name, compared without case; nullopt when none.
result<std::optional<adminCredentials>> adminByName(database& db, std::string_view username);

// The name of an administrator; nullopt when there is none.
result<std::optional<std::string>> adminUsername(database& db, std::int64_t id);

// Every administrator in the name column's (case-insensitive) order.
error forEachAdmin(database& db, const std::function<void(std::int64_t id, std::string username)>& visit);

// Starts a session: removes every session that has ended by `now` (Unix
// seconds) and stores the new one, ending at now + adminSessionSeconds.
error createAdminSession(database& db, const sessionTokenDigest& token, std::int64_t admin, std::int64_t now);

// Ends the session of this token (nothing when there is none).
error deleteAdminSession(database& db, const sessionTokenDigest& token);

// Sets an administrator's salt and hash and, in the same transaction, ends
// every session of theirs except `keep` (the caller's own). False, with
// nothing changed, when there is no such administrator.
result<bool> setAdminPassword(database& db, std::int64_t admin, std::span<const std::uint8_t> salt,
                              std::span<const std::uint8_t> hash, const std::optional<sessionTokenDigest>& keep);

// A player whose password the console may change: its name, and whether it
// has a password (is adopted). nullopt for no such player (ids from 1,000,000
// on are NPCs).
struct playerPasswordHolder {
  std::string name;
  bool adopted = false;
};
result<std::optional<playerPasswordHolder>> playerPasswordHolderOf(database& db, std::uint32_t player);

// Sets a player's salt and hash only while it still has a password; false
// when it has none (any more).
result<bool> setPlayerPassword(database& db, std::uint32_t player, std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> hash);

}  // namespace qv
