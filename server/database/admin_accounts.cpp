/*
 * Keeps the console's administrators in admin_users, their sessions in admin_sessions, and changes
 * player passwords in characters. No hashing happens here: salts, hashes and token digests arrive
 * as finished bytes and are only stored, matched or handed back. A failed statement comes back as
 * an error, while a row that is not there is an ordinary answer, nullopt or false, so callers must
 * test both levels of a result. Work that takes two statements runs in one transaction.
 */
#include "database/admin_accounts.hpp"

namespace qv {

namespace {

// The first id refused as a password holder: 999999 is still looked up, 1000000 is answered with
// nullopt before any query runs.
constexpr std::uint32_t passwordHolderIDLimit = 1000000;

// A view, not a copy: it points into `d`, so the digest must stay alive until the statement has
// run.
std::span<const std::uint8_t> tokenBytes(const sessionTokenDigest& d) { return {d.data(), d.size()}; }

}  // namespace

result<bool> adminSetupMode(database& db) {
  auto any = db.queryValue<std::int64_t>("SELECT EXISTS(SELECT 1 FROM admin_users)");
  if (!any) return fail(any.error());
  // EXISTS yields 0 on an empty table, which gives true, and 1 as soon as one administrator is
  // stored, which gives false.
  return !*any || **any == 0;
}

result<std::optional<std::int64_t>> insertFirstAdmin(database& db, std::string_view username,
                                                     std::span<const std::uint8_t> salt,
                                                     std::span<const std::uint8_t> hash) {
  // The insert and lastInsertID share this one connection, because SQLite keeps the last id per
  // connection; another one could answer with the id of a different row.
  auto s = db.connect();
  if (!s) return fail(s.error());
  // The SELECT yields its one row only while the table is empty, so the count is 1 or 0. Asking
  // adminSetupMode first and inserting afterwards would leave a gap in which a second set-up could
  // get in.
  auto inserted = s->execCount(
      "INSERT INTO admin_users (username, password_salt, password_hash) "
      "SELECT ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM admin_users)",
      username, salt, hash);
  if (!inserted) return fail(inserted.error());
  // Tested before lastInsertID, which is not changed by an insert that stored nothing and could
  // still hold an earlier id.
  if (*inserted == 0) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(s->lastInsertID());
}

result<std::optional<std::int64_t>> insertAdmin(database& db, std::string_view username,
                                                std::span<const std::uint8_t> salt,
                                                std::span<const std::uint8_t> hash) {
  auto s = db.connect();
  if (!s) return fail(s.error());
  // DO NOTHING turns a taken name into a count of 0. It covers the username conflict only;
  // breaking another constraint is still an error.
  auto inserted = s->execCount(
      "INSERT INTO admin_users (username, password_salt, password_hash) VALUES (?, ?, ?) "
      "ON CONFLICT (username) DO NOTHING",
      username, salt, hash);
  if (!inserted) return fail(inserted.error());
  if (*inserted == 0) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(s->lastInsertID());
}

result<std::optional<adminCredentials>> adminByName(database& db, std::string_view username) {
  std::optional<adminCredentials> found;
  // The conflict target in insertAdmin requires unique names, so at most one row arrives; with
  // none, the callback does not run and `found` stays empty.
  const error err = db.forEach(
      "SELECT id, password_salt, password_hash FROM admin_users WHERE username = ?",
      [&found](const statement& row) -> error {
        adminCredentials c;
        if (error e = row.scan(c.id, c.salt, c.hash)) return e;
        found = std::move(c);
        return {};
      },
      username);
  if (err) return fail(err);
  return found;
}

result<std::optional<std::string>> adminUsername(database& db, std::int64_t id) {
  return db.queryValue<std::string>("SELECT username FROM admin_users WHERE id = ?", id);
}

error forEachAdmin(database& db, const std::function<void(std::int64_t id, std::string username)>& visit) {
  // The visitor returns nothing and so cannot stop the walk; the callback reports an error only
  // for a row that does not scan.
  return db.forEach("SELECT id, username FROM admin_users ORDER BY username", [&visit](const statement& row) -> error {
    std::int64_t id = 0;
    std::string name;
    if (error e = row.scan(id, name)) return e;
    visit(id, std::move(name));
    return {};
  });
}

error createAdminSession(database& db, const sessionTokenDigest& token, std::int64_t admin, std::int64_t now) {
  auto tx = db.begin();
  if (!tx) return tx.error();
  // A session ending exactly at `now` counts as over. With now = 1000, sessions up to expires_at
  // 1000 go and the new one ends at 44200.
  if (error e = tx->exec("DELETE FROM admin_sessions WHERE expires_at <= ?", now)) return e;
  if (error e = tx->exec("INSERT INTO admin_sessions (token_hash, admin_id, expires_at) VALUES (?, ?, ?)",
                         tokenBytes(token), admin, now + adminSessionSeconds))
    return e;
  return tx->commit();
}

error deleteAdminSession(database& db, const sessionTokenDigest& token) {
  return db.exec("DELETE FROM admin_sessions WHERE token_hash = ?", tokenBytes(token));
}

result<bool> setAdminPassword(database& db, std::int64_t admin, std::span<const std::uint8_t> salt,
                              std::span<const std::uint8_t> hash, const std::optional<sessionTokenDigest>& keep) {
  auto tx = db.begin();
  if (!tx) return fail(tx.error());
  // SQLite counts the rows the WHERE matched, so storing the same hash again still gives 1, and 0
  // means that the id is unknown.
  auto updated =
      tx->execCount("UPDATE admin_users SET password_salt = ?, password_hash = ? WHERE id = ?", salt, hash, admin);
  if (!updated) return fail(updated.error());
  if (*updated == 0) return false;  // rolled back with the transaction
  // A missing cookie keeps nothing: an empty blob matches no stored digest.
  const blob kept = keep ? blob(keep->begin(), keep->end()) : blob{};
  // Comes before the commit, so that no other connection sees the new password while the old
  // sessions still stand.
  if (error e = tx->exec("DELETE FROM admin_sessions WHERE admin_id = ? AND token_hash <> ?", admin, kept))
    return fail(e);
  if (error e = tx->commit()) return fail(e);
  return true;
}

result<std::optional<playerPasswordHolder>> playerPasswordHolderOf(database& db, std::uint32_t player) {
  std::optional<playerPasswordHolder> found;
  if (player >= passwordHolderIDLimit) return found;
  const error err = db.forEach(
      "SELECT name, length(password_hash) > 0 FROM characters WHERE id = ?",
      [&found](const statement& row) -> error {
        playerPasswordHolder p;
        if (error e = row.scan(p.name, p.adopted)) return e;
        found = std::move(p);
        return {};
      },
      player);
  if (err) return fail(err);
  return found;
}

result<bool> setPlayerPassword(database& db, std::uint32_t player, std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> hash) {
  // The test for a password is part of the UPDATE, so a player who lost it after
  // playerPasswordHolderOf was asked is not given a new one.
  auto updated = db.execCount(
      "UPDATE characters SET password_salt = ?, password_hash = ? WHERE id = ? AND length(password_hash) > 0", salt,
      hash, player);
  if (!updated) return fail(updated.error());
  return *updated > 0;
}

}  // namespace qv
