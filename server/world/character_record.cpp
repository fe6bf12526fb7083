/*
 * Turns a live character into its stored record or editable form and back, and prepares and writes
 * the rows of a new player. Going out, `record` joins profile, position and vitals; coming in, the
 * fields are set first and the stats and health worked out from them afterwards. For a new player,
 * `browserStartingItems` fills the inventory, `prepareBrowserPlayerWrite` copies everything into a
 * write object, and `persist` later inserts that copy within one transaction.
 */
#include "world/character_record.hpp"

#include "database/player_ids.hpp"

#include "database/player_write.hpp"
#include "gamedata/load.hpp"
#include "items/starting_items.hpp"
#include "world/character_stats.hpp"

#include <limits>

namespace qv {

playerProfile profile(const statContent& t, const character& c) {
  playerProfile p;
  copySharedFields(c, p);
  p.Appearance = unpackAppearance(c.appearance);
  p.Profession = storedProfession(c.profession);
  // Takes the normalised stats, not `c.stats` as it stands, so a character with an empty set is
  // stored with its breed defaults.
  p.Stats = baseStats(t, c);
  p.ResurrectionTerminal = c.resurrectionTerminal;
  p.ImplantChangesUntil = c.implantChangesUntil;
  return p;
}

// Counterpart of `applyVitals`: a field added to one must be added to the other, or it is lost
// between saving and loading.
playerVitals vitals(const character& c) {
  return playerVitals{
      .Health = c.health,
      .Nano = c.nano,
      .NanoReserved = c.nanoReserved,
      .Sitting = c.sitting,
      .AggDef = c.aggDef,
      .RechargeUntil = c.rechargeUntil,
      .NanoRechargeUntil = c.nanoRechargeUntil,
      .RegenerationAt = c.regenerationAt,
      .RegenerationSeconds = c.regenerationSeconds,
      .ResurrectionShock = c.resurrectionShock,
  };
}

playerPosition currentPosition(const character& c) {
  return playerPosition{
      .Playfield = c.playfield, .Position = c.position, .Rotation = c.rotation, .ReturnDoor = c.returnDoor};
}

characterRecord record(const statContent& t, const character& c) {
  return characterRecord{.Profile = profile(t, c), .Position = stored(currentPosition(c)), .Vitals = vitals(c)};
}

// Copies the values as they are; health and nano are not limited to the character's current
// maxima.
void applyVitals(character& c, const playerVitals& v) {
  c.health = v.Health;
  c.nano = v.Nano;
  c.sitting = v.Sitting;
  c.aggDef = v.AggDef;
  c.nanoReserved = v.NanoReserved;
  c.rechargeUntil = v.RechargeUntil;
  c.nanoRechargeUntil = v.NanoRechargeUntil;
  c.regenerationAt = v.RegenerationAt;
  c.regenerationSeconds = v.RegenerationSeconds;
  c.resurrectionShock = v.ResurrectionShock;
}

character characterFromRecord(const statContent& t, const characterRecord& r) {
  const playerProfile& p = r.Profile;
  playerPosition position = editor(r.Position);
  character c;
  copySharedFields(p, c);
  c.playfield = position.Playfield;
  c.position = position.Position;
  c.rotation = position.Rotation;
  c.appearance = packed(p.Appearance);
  c.profession = storedProfession(p.Profession);
  // The stored stats go in raw first, because `baseStats` below reads them, and the appearance,
  // from `c` itself.
  c.stats = p.Stats;
  c.returnDoor = position.ReturnDoor;
  // Normalise the stats (breed defaults for an empty set), then start at full health.
  c.stats = baseStats(t, c);
  c.health = maximumHealth(t, c);
  applyVitals(c, r.Vitals);
  c.resurrectionTerminal = p.ResurrectionTerminal;
  c.implantChangesUntil = p.ImplantChangesUntil;
  // The snapshots keep what the database holds, so the next profile save
  // writes any normalisation made above.
  c.savedProfile = p;
  // Holds the position as `editor` returned it, the same form `currentPosition` builds, rather
  // than the stored form in `r`.
  c.savedPosition = position;
  c.savedVitals = r.Vitals;
  return c;
}

userData userDataOf(const statContent& t, const character& c) {
  userData u;
  copySharedFields(c, u);
  u.Playfield = c.playfield;
  u.Position = c.position;
  u.Rotation = c.rotation;
  u.Appearance = c.appearance;
  u.Profession = storedProfession(c.profession);
  u.Stats = baseStats(t, c);
  u.ReturnDoor = c.returnDoor;
  return u;
}

character characterOf(const statContent& t, const userData& u) {
  character c;
  copySharedFields(u, c);
  c.playfield = u.Playfield;
  c.position = u.Position;
  c.rotation = u.Rotation;
  c.appearance = u.Appearance;
  c.profession = storedProfession(u.Profession);
  c.stats = u.Stats;
  c.returnDoor = u.ReturnDoor;
  // Needs the stats and appearance set above. The maximum health on the next line in turn depends
  // on level, profession and these stats, so this order must stay.
  c.stats = baseStats(t, c);
  c.health = maximumHealth(t, c);
  return c;
}

error browserStartingItems(worldIdentities& ids, const gameContent& content, character& c) {
  // The side is bits 9 and 10 of the appearance: a value of 1024 shifted right by 9 gives 2.
  const std::vector<std::uint32_t> templates =
      startingItemTemplates(c.profession, static_cast<std::uint16_t>((c.appearance >> 9) & 3));
  if (templates.empty()) return errorf("no starting equipment for profession {}", c.profession);
  // Reserves one id per template as a single run, so the loop below can number the items by
  // counting up.
  auto first = reserveIdentities(ids.items, 0, static_cast<std::uint32_t>(templates.size()),
                                 std::numeric_limits<std::uint32_t>::max());
  if (!first) return first.error();
  if (!c.inventory) c.inventory = box<playerInventory>::of();
  playerInventory& inv = *c.inventory;
  // Starts one below the run because the loop raises it before each use. With a first id of 100
  // and three templates it goes from 99 to 102, and the items get ids 100, 101 and 102 in slots
  // 64, 65 and 66.
  inv.LastID = *first - 1;
  for (std::size_t i = 0; i < templates.size(); ++i) {
    const Item* item = content.item(templates[i]);
    // On this failure the items added so far stay in the inventory, and LastID stays at the last
    // id used.
    if (!item) return errorf("starting item {} is not in the game content", templates[i]);
    ++inv.LastID;
    inv.Items.push_back(ownedItem{.ID = inv.LastID,
                                  .Type = item->Kind(),
                                  .Template = templates[i],
                                  .Quality = item->Quality.value_or(0),
                                  .Slot = firstInventorySlot + static_cast<std::uint32_t>(i),
                                  .Count = startingItemCount(templates[i]),
                                  .Ammo = 0});
  }
  return {};
}

browserPlayerWrite prepareBrowserPlayerWrite(const statContent& t, const character& c, const blob& salt,
                                             const blob& hash) {
  browserPlayerWrite w;
  w.record = record(t, c);
  // Without an inventory the write has no items and `lastItem` stays 0.
  if (c.inventory) {
    w.items = c.inventory->Items;
    w.lastItem = c.inventory->LastID;
  }
  w.salt = salt;
  w.hash = hash;
  return w;
}

// Returns at the first error and undoes nothing itself: rows already inserted are left to the
// transaction.
error browserPlayerWrite::persist(transaction& tx) {
  const std::uint32_t id = record.Profile.ID;
  if (error err = insertPlayerRows(tx, id, record, salt, hash)) return err;
  for (const ownedItem& item : items) {
    const std::vector<sqlValue> row = {sqlValue(item.ID),      sqlValue(item.Type),  sqlValue(item.Template),
                                       sqlValue(item.Quality), sqlValue(item.Count), sqlValue(item.Ammo)};
    if (error err = insertRow(tx, "items", "id, type, template, quality, count, ammo", row)) return err;
    const std::vector<sqlValue> place = {sqlValue(item.ID), sqlValue(id), sqlValue(item.Slot)};
    if (error err = insertRow(tx, "item_locations", "item_id, player_id, slot", place)) return err;
  }
  if (error err = raiseStoredIdentities(tx, id, lastItem)) return err;
  // Without a password it may never join: it counts as present from now.
  return hash.empty() ? markPasswordlessPresence(tx, id) : error{};
}

}  // namespace qv
