#pragma once
// The statements on browser accounts and player names that the browser
// routes, the account write and the visitor launch run, named so that their
// callers hold no SQL. Player characters are the ids below one million.
#include "database/sql.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A stored character's name and whether it is adopted (has a password).
struct browserAccountRow {
  std::string name;
  bool adopted = false;
};

// The first player whose browser credential hash is `credential`; none when
// no player holds it.
result<std::optional<browserAccountRow>> browserAccountOfCredential(database& db, std::string_view credential);

// The character `id`, read inside the account write's transaction; none when
// it does not exist.
result<std::optional<browserAccountRow>> browserAccountOf(transaction& tx, std::uint32_t id);

// Whether the character `id` is adopted; none when it does not exist.
result<std::optional<bool>> characterAdopted(database& db, std::uint32_t id);

// Stores a new password of an adopted character whose browser credential is
// still `credential`; the id when it was stored, none when the character, its
// adoption or its credential changed meanwhile.
result<std::optional<std::int64_t>> storeBrowserPassword(database& db, std::uint32_t id, std::string_view credential,
                                                         const blob& salt, const blob& hash);

// The stored password of the first adopted character named `name` (any case);
// none when there is no such character.
struct storedPassword {
  std::uint32_t id = 0;
  blob salt;
  blob hash;
};
result<std::optional<storedPassword>> adoptedCharacterNamed(database& db, std::string_view name);

// Whether a player character has this name (any case).
result<bool> playerNameTaken(database& db, std::string_view name);

// Whether a player character other than `except` has this name (any case).
result<bool> playerNameTakenExcept(transaction& tx, std::string_view name, std::uint32_t except);

// Whether either player is banned.
result<bool> eitherPlayerBanned(transaction& tx, std::uint32_t a, std::uint32_t b);

// Whether the player `id` still holds the browser credential `credential`.
result<bool> browserCredentialHeld(transaction& tx, std::uint32_t id, std::string_view credential);
// Whether any player holds the browser credential `credential`.
result<bool> browserCredentialInUse(transaction& tx, std::string_view credential);

// Whether the adopted character `id` has this name (any case) and stored
// password.
result<bool> storedLoginMatches(transaction& tx, std::uint32_t id, std::string_view name, const blob& salt,
                                const blob& hash);

}  // namespace qv
