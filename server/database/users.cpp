/*
 * Checks an edited character, hands out player ids and looks up stored logins. The checks stop at
 * the first failure, and the overloads without a content argument use the process-wide gameData().
 * Ids are taken inside the caller's transaction, first from those given back and then from the
 * counter in the world row; playerIDReservation wraps that as a write of its own. The lookups only
 * read, and answer an empty optional when no player matches.
 */
#include "database/users.hpp"

#include "gamedata/load.hpp"

#include <cmath>
#include <string_view>

namespace qv {

namespace {

// The length of the white-space character that `s` starts with (Unicode
// white space in UTF-8), or 0.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Past the end this gives 0, so a sequence cut short matches none of the tests below.
  const auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;                                                 // U+2000-200A, 2028, 2029, 202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Whether the text holds anything but white space.
bool hasVisibleText(std::string_view s) {
  // Each round removes one whole white-space character. A byte that starts none, malformed UTF-8
  // included, counts as visible.
  while (!s.empty()) {
    const std::size_t n = leadingSpace(s);
    if (n == 0) return true;
    s.remove_prefix(n);
  }
  return false;
}

bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool allZero(const characterStats& s) { return s == characterStats{}; }

bool abilitiesSet(const characterAbilitiesStats& a) {
  return a.Strength >= 1 && a.Agility >= 1 && a.Stamina >= 1 && a.Intelligence >= 1 && a.Sense >= 1 && a.Psychic >= 1;
}

bool within(float v, float lo, float hi) { return !std::isnan(v) && v >= lo && v <= hi; }

constexpr std::uint16_t maximumLevel = 200;

}  // namespace

error validateName(std::string_view name) {
  if (!hasVisibleText(name) || name.size() > 254 || hasNUL(name))
    return error("name must contain 1-254 bytes without a NUL");
  return {};
}

error validateFields(const userData& u) { return validateFields(u, gameData()); }

error validateFields(const userData& u, const gameContent& content) {
  if (u.ID < 1 || u.ID > 999999) return error("player ID must be between 1 and 999999");
  if (error err = validateName(u.Name)) return err;
  if (u.Title.size() > 31 || hasNUL(u.Title)) return error("title must contain at most 31 bytes without a NUL");
  if (u.Level < 1 || u.Level > maximumLevel) return error("level must be between 1 and 200");
  const auto& table = content.ExperienceTable;
  // The top level has no next requirement to stay below, so only 0 is accepted.
  if (u.Level == maximumLevel) {
    if (u.Experience != 0) return error("experience must be below the current level's requirement");
  } else {
    // A table too short for the level can prove nothing below its requirement.
    if (u.Level > table.size() || u.Experience >= table[u.Level - 1])
      return error("experience must be below the current level's requirement");
  }
  // Experience counts from the start of the current level, so the requirements of the levels
  // already passed are added, in 64 bits to avoid wrapping. With table entries 100, 200, 300,
  // level 3 and experience 50, the sum is 50 + 100 + 200 = 350: insured experience of 350 passes
  // and 351 fails.
  std::uint64_t cumulative = u.Experience;
  // The table bound matters only at level 200; a lower level that the table does not reach has
  // failed above.
  for (std::size_t level = 1; level < u.Level && level <= table.size(); ++level) cumulative += table[level - 1];
  if (u.InsuredExperience > cumulative) return error("insured experience cannot exceed cumulative experience");
  if (u.Profession > 12) return error("profession must be one of the twelve original professions");
  // All-zero stats pass because they ask for the breed defaults; once one stat is set, all six
  // abilities are required.
  if (!allZero(u.Stats) && !abilitiesSet(u.Stats.Abilities)) return error("abilities must be at least 1");
  const auto& p = u.Position;
  if (!within(p[0], 0, 8191.875f) || !within(p[1], -2048, 2047.9375f) || !within(p[2], 0, 8191.875f))
    return error("position cannot be represented by the client");
  double sum = 0;
  for (float c : u.Rotation) sum += static_cast<double>(c) * static_cast<double>(c);
  // The squared length may lie between 0.99 and 1.01. NaN needs its own test, since comparing it
  // is false and would let it through.
  if (std::isnan(sum) || std::fabs(sum - 1) > 0.01) return error("rotation must be a unit quaternion in XYZW order");
  return {};
}

error validate(const userData& u) { return validate(u, gameData()); }

error validate(const userData& u, const gameContent& content) {
  if (error err = validateFields(u, content)) return err;
  const auto it = content.Playfields.find(u.Playfield);
  if (it == content.Playfields.end() || it->second.Unavailable) return error("playfield has no playable client assets");
  return {};
}

const error& playerIdentitiesExhausted() {
  // One object for the rest of the run, so the returned reference stays valid and callers compare
  // against the same error.
  static const error e("player identities exhausted");
  return e;
}

const error& playerIdentitiesReserved() {
  static const error e("player identities left are kept for named characters");
  return e;
}

result<std::uint32_t> allocatePlayerID(transaction& tx, playerIDUse use) {
  if (use == playerIDUse::passwordless) {
    // Ids left are the unused numbers up to the limit plus those given back. With a last id of
    // 899990 and 5 given back that is 100009 + 5 = 100014, which passes; with 899999 and none it
    // is 100000, which is refused.
    auto left = tx.queryValue<std::int64_t>(
        "SELECT (SELECT ?1 - last_character_id FROM world WHERE id=1) + (SELECT count(*) FROM free_player_ids)",
        std::int64_t{playerIDLimit});
    if (!left) return fail(left.error());
    if (left->value_or(0) <= std::int64_t{namedPlayerIDReserve}) return fail(playerIdentitiesReserved());
  }
  // An id given back is checked against the characters once more: one whose
  // character was stored after all is never handed out twice.
  auto back = tx.queryValue<std::uint32_t>(
      "DELETE FROM free_player_ids WHERE id = (SELECT min(f.id) FROM free_player_ids f "
      "WHERE NOT EXISTS (SELECT 1 FROM characters c WHERE c.id = f.id)) RETURNING id");
  if (!back) return fail(back.error());
  // With no usable id given back, min() is NULL, the DELETE matches no row and the counter below
  // is used.
  if (*back) return **back;
  // The limit is part of the UPDATE: 999998 becomes 999999, and after that no row matches and the
  // counter stays put.
  auto id = tx.queryValue<std::uint32_t>(
      "UPDATE world SET last_character_id=last_character_id+1 WHERE id=1 AND last_character_id<999999 "
      "RETURNING last_character_id");
  if (!id) return fail(id.error());
  if (!*id) return fail(playerIdentitiesExhausted());
  return **id;
}

error playerIDReservation::persist(transaction& tx) {
  auto taken = allocatePlayerID(tx, playerIDUse::passwordless);
  if (!taken) return taken.error();
  // Filled in before the transaction commits, so the id may be relied on only once the write has
  // succeeded.
  id = *taken;
  // REPLACE lets an id that still has a reservation row be recorded again instead of failing on
  // it.
  return tx.exec("INSERT OR REPLACE INTO player_id_reservations (id) VALUES (?)", id);
}

result<std::optional<loginAccount>> findLoginAccount(database& db, const std::string& name) {
  std::optional<loginAccount> found;
  // The scan below reads the columns by position, so both lists must keep the same order. The join
  // hides a character that has no players row.
  error err = db.forEach(
      "SELECT c.id, c.name, c.playfield, c.level, c.password_salt, c.password_hash, "
      "EXISTS(SELECT 1 FROM player_bans b WHERE b.player_id = c.id), p.creation_stamp "
      "FROM characters c JOIN players p ON p.id = c.id WHERE c.name = ?",
      [&found](const statement& row) -> error {
        loginAccount a;
        if (error e = row.scan(a.id, a.name, a.playfield, a.level, a.salt, a.key, a.banned, a.stamp)) return e;
        found = std::move(a);
        return {};
      },
      name);
  if (err) return fail(err);
  return found;
}

result<std::optional<std::int64_t>> playerCreationStamp(database& db, std::uint32_t id, const std::string& name) {
  // Id and name must both match, so an id now held by a character of another name finds nothing.
  return db.queryValue<std::int64_t>(
      "SELECT p.creation_stamp FROM players p JOIN characters c ON c.id = p.id WHERE p.id = ? AND c.name = ?", id,
      name);
}

}  // namespace qv
