/*
 * Makes one new player character and stores it in a single transaction. The commit runs persist,
 * which draws an id, builds the character in the write object's player member and inserts its
 * rows. createSyntheticPlayer reads that member only after the commit has succeeded, so the
 * returned userData describes a stored character.
 */
#include "runtime/synthetic_player.hpp"

#include <vector>

namespace qv {

error syntheticPlayerWrite::persist(transaction& tx) {
  auto id = allocatePlayerID(tx);
  if (!id) return id.error();
  player = newPlayerCharacter(*id);
  const characterRecord r = record(player);
  // Tested before the first insert, so a position that is not finite ends the write before a row
  // is made for it.
  if (error err = checkFinitePosition(*id, r.Position)) return err;
  std::vector<sqlValue> values;
  values.emplace_back(*id);
  // Values are matched to columns by position: the id first, then recordValues in the order
  // recordColumns names them, then the two password blobs.
  for (sqlValue& v : recordValues(r)) values.push_back(std::move(v));
  values.emplace_back(blob{});  // no password: the default character is proven by being made here
  values.emplace_back(blob{});
  const std::string columns = "id, " + recordColumns() + ", password_salt, password_hash";
  if (error err = insertRow(tx, "characters", columns, values)) return err;
  const std::vector<sqlValue> playerID = {sqlValue(*id)};
  if (error err = insertRow(tx, "players", "id", playerID)) return err;
  // Raises the last character id to at least this one and leaves a higher one alone: 50 stays 50
  // for id 48. RETURNING yields a value only when world row 1 exists, so an empty result fails the
  // write.
  auto world = tx.queryValue<std::int64_t>(
      "UPDATE world SET last_character_id=max(last_character_id, ?), last_item_id=max(last_item_id, ?) WHERE id=1 "
      "RETURNING id",
      *id, 0);
  if (!world) return world.error();
  if (!*world) return noRows();
  return {};
}

userData userDataOf(const character& c) {
  userData u;
  u.ID = c.id;
  u.Name = c.name;
  u.Title = c.title;
  u.Playfield = c.playfield;
  u.Position = c.position;
  u.Rotation = c.rotation;
  u.Appearance = c.appearance;
  u.HeadMesh = c.headMesh;
  u.Height = c.height;
  u.MonsterData = c.monsterData;
  u.Level = c.level;
  u.Experience = c.experience;
  u.InsuredExperience = c.insuredExperience;
  // Professions 0 and 1 are both reported as 1.
  u.Profession = c.profession < 2 ? 1 : c.profession;
  u.Stats = baseStats(c);
  u.Running = c.running;
  u.ReturnDoor = c.returnDoor;
  u.BrowserTokenHash = c.browserTokenHash;
  return u;
}

result<userData> createSyntheticPlayer(const databaseWriter& writer) {
  syntheticPlayerWrite write;
  if (error err = writer.commit(write)) return fail(err);
  return userDataOf(write.player);
}

}  // namespace qv
