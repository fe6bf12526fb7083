#pragma once
// Conversions between a live character and its stored record and editable
// form. Database code never sees `character`, so the conversions live here.
#include "database/database_writer.hpp"
#include "database/identities.hpp"
#include "database/persistence.hpp"
#include "database/users.hpp"
#include "items/inventory.hpp"
#include "stats/stats.hpp"
#include "world/state.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The fields a live character shares, with the same meaning, with its stored
// profile (`playerProfile`) and its editable form (`userData`): one walk, so
// the copies in either direction cannot drift apart. `f(characterField,
// formField)` for each pair; either side may be const.
template <typename Character, typename Form, typename F>
void walkSharedFields(Character& c, Form& form, F&& f) {
  f(c.id, form.ID);
  f(c.name, form.Name);
  f(c.title, form.Title);
  f(c.headMesh, form.HeadMesh);
  f(c.height, form.Height);
  f(c.monsterData, form.MonsterData);
  f(c.level, form.Level);
  f(c.experience, form.Experience);
  f(c.insuredExperience, form.InsuredExperience);
  f(c.running, form.Running);
  f(c.browserTokenHash, form.BrowserTokenHash);
}

// The shared fields from a character into a form, and back.
template <typename Form>
void copySharedFields(const character& c, Form& form) {
  walkSharedFields(c, form, [](const auto& from, auto& to) { to = from; });
}
template <typename Form>
void copySharedFields(const Form& form, character& c) {
  walkSharedFields(c, form, [](auto& to, const auto& from) { to = from; });
}

// Professions below 2 are stored as 1.
inline std::uint16_t storedProfession(std::uint16_t profession) {
  return profession < 2 ? std::uint16_t{1} : profession;
}

playerProfile profile(const statContent& t, const character& c);
playerVitals vitals(const character& c);
playerPosition currentPosition(const character& c);
characterRecord record(const statContent& t, const character& c);
// A new character from a stored record, with its saved snapshots set to the
// record as read.
character characterFromRecord(const statContent& t, const characterRecord& r);
// Applies stored vitals to a character.
void applyVitals(character& c, const playerVitals& v);

// `userData` of `character`: the editable form of a live character; the
// profession is stored as 1 when below 2 and the stats are the base stats.
userData userDataOf(const statContent& t, const character& c);

// `character` of `userData`: a new player character from its editable form
// (a profession below 2 becomes 1), with its base stats filled in and at
// full health. Nothing else is set.
character characterOf(const statContent& t, const userData& u);

// Gives a new character the starting equipment of its profession and side
// (the side bits of its appearance) in inventory slots 64 and upward, with
// item ids reserved from `ids`; the inventory's LastID ends at the last one.
// Ids reserved before a failure stay used. Fails with "entity identities
// exhausted" and for a template the game content does not hold.
error browserStartingItems(worldIdentities& ids, const gameContent& content, character& c);

// The stored form of a new player with its items, taken once: later changes
// to the live character do not reach it. Empty salt and hash: a character
// without a password (a visitor, a default character).
class browserPlayerWrite final : public databaseWrite {
 public:
  // One transaction's part: the characters row (id, the stored record's
  // columns, salt, hash), the players row, each item with its place, and
  // the world's id counters raised to the character's and items' ids.
  error persist(transaction& tx) override;

  characterRecord record;
  std::vector<ownedItem> items;
  std::uint32_t lastItem = 0;
  blob salt;
  blob hash;
};

browserPlayerWrite prepareBrowserPlayerWrite(const statContent& t, const character& c, const blob& salt,
                                             const blob& hash);

}  // namespace qv
