/*
 * Reads and changes the browser credential, name and password columns of characters. Adopted means
 * length(password_hash)>0 throughout, tested in the SQL itself. Functions that take a transaction
 * see what it has already written, so their answers hold for the write they belong to; those that
 * take the database stand alone. Yes-or-no questions go through exists, and both account lookups
 * go through readAccount.
 */
#include "database/browser_account_rows.hpp"

#include <utility>

namespace qv {

namespace {

// An EXISTS query's answer; no row reads as false.
result<bool> exists(auto& s, std::string_view sql, const auto&... args) {
  // `s` may be a database or a transaction. Its type depends on the template, so the word
  // `template` is needed for the `<` to open an argument list.
  auto v = s.template queryValue<bool>(sql, args...);
  if (!v) return fail(v.error());
  return v->value_or(false);
}

// Keeps the first row only.
error readAccount(const statement& st, std::optional<browserAccountRow>& row) {
  // Both callers must select the name first and the adopted flag second.
  auto name = st.column<std::string>(0);
  if (!name) return name.error();
  auto adopted = st.column<bool>(1);
  if (!adopted) return adopted.error();
  // Later rows are still read, so one with an unreadable column fails the whole lookup even though
  // its values would be dropped.
  if (!row) row = browserAccountRow{std::move(*name), *adopted};
  return {};
}

}  // namespace

result<std::optional<browserAccountRow>> browserAccountOfCredential(database& db, std::string_view credential) {
  std::optional<browserAccountRow> row;
  error err = db.forEach(
      "SELECT name, length(password_hash)>0 FROM characters WHERE id<1000000 AND browser_token_hash=?",
      [&](const statement& st) { return readAccount(st, row); }, credential);
  if (err) return fail(err);
  return row;
}

result<std::optional<browserAccountRow>> browserAccountOf(transaction& tx, std::uint32_t id) {
  std::optional<browserAccountRow> row;
  error err = tx.forEach(
      "SELECT name, length(password_hash)>0 FROM characters WHERE id=?",
      [&](const statement& st) { return readAccount(st, row); }, id);
  if (err) return fail(err);
  return row;
}

result<std::optional<bool>> characterAdopted(database& db, std::uint32_t id) {
  // Three answers in one: an error, none for an unknown id, or the flag itself.
  return db.queryValue<bool>("SELECT length(password_hash)>0 FROM characters WHERE id=?", id);
}

result<std::optional<std::int64_t>> storeBrowserPassword(database& db, std::uint32_t id, std::string_view credential,
                                                         const blob& salt, const blob& hash) {
  // Check and change are one statement, so nothing can alter the credential or the adoption in
  // between. RETURNING yields a row only when the WHERE matched, which is how the caller tells
  // stored from refused.
  return db.queryValue<std::int64_t>(
      "UPDATE characters SET password_salt=?, password_hash=? WHERE id=? AND browser_token_hash=? AND "
      "length(password_hash)>0 RETURNING id",
      salt, hash, id, credential);
}

result<std::optional<storedPassword>> adoptedCharacterNamed(database& db, std::string_view name) {
  std::optional<storedPassword> found;
  error err = db.forEach(
      "SELECT id, password_salt, password_hash FROM characters WHERE name=? COLLATE NOCASE AND "
      "length(password_hash)>0",
      [&](const statement& st) -> error {
        // Further matches are passed over, not treated as an error.
        if (found) return {};
        auto id = st.column<std::uint32_t>(0);
        if (!id) return id.error();
        auto s = st.column<blob>(1);
        if (!s) return s.error();
        auto h = st.column<blob>(2);
        if (!h) return h.error();
        // Set only after all three columns were read, so a failure leaves no half-filled password.
        found = storedPassword{*id, std::move(*s), std::move(*h)};
        return {};
      },
      name);
  if (err) return fail(err);
  return found;
}

result<bool> playerNameTaken(database& db, std::string_view name) {
  // SQLite's NOCASE folds only the letters A to Z: "Bob" and "BOB" are the same name, while
  // accented letters must match exactly.
  return exists(db, "SELECT EXISTS(SELECT 1 FROM characters WHERE id<1000000 AND name=? COLLATE NOCASE)", name);
}

result<bool> playerNameTakenExcept(transaction& tx, std::string_view name, std::uint32_t except) {
  // Leaving out the character's own row lets it keep its name or change only the case of it.
  return exists(tx, "SELECT EXISTS(SELECT 1 FROM characters WHERE id<1000000 AND name=? COLLATE NOCASE AND id<>?)",
                name, except);
}

result<bool> eitherPlayerBanned(transaction& tx, std::uint32_t a, std::uint32_t b) {
  // One banned id is enough, and both may be the same.
  return exists(tx, "SELECT EXISTS(SELECT 1 FROM player_bans WHERE player_id IN (?, ?))", a, b);
}

result<bool> browserCredentialHeld(transaction& tx, std::uint32_t id, std::string_view credential) {
  // The join asks for a row in players as well as in characters; browserCredentialInUse below
  // looks at characters alone and so also counts a character without a players row.
  return exists(tx,
                "SELECT EXISTS(SELECT 1 FROM players JOIN characters USING(id) WHERE id=? AND browser_token_hash=?)",
                id, credential);
}

result<bool> browserCredentialInUse(transaction& tx, std::string_view credential) {
  return exists(tx, "SELECT EXISTS(SELECT 1 FROM characters WHERE browser_token_hash=?)", credential);
}

result<bool> storedLoginMatches(transaction& tx, std::uint32_t id, std::string_view name, const blob& salt,
                                const blob& hash) {
  // Salt and hash must equal the stored bytes exactly, so values read earlier, as by
  // adoptedCharacterNamed, no longer match once the password has been replaced.
  return exists(tx,
                "SELECT EXISTS(SELECT 1 FROM characters WHERE id=? AND name=? COLLATE NOCASE AND password_salt=? "
                "AND password_hash=? AND length(password_hash)>0)",
                id, name, salt, hash);
}

}  // namespace qv
