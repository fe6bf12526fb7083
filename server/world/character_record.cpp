#include "world/character_record.hpp"

#include "world/character_stats.hpp"

namespace qv {

playerProfile profile(const statContent& t, const character& c) {
  playerProfile p;
  copySharedFields(c, p);
  p.Appearance = unpackAppearance(c.appearance);
  p.Profession = storedProfession(c.profession);
  p.Stats = baseStats(t, c);
  p.ResurrectionTerminal = c.resurrectionTerminal;
  p.ImplantChangesUntil = c.implantChangesUntil;
  return p;
}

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
  c.stats = baseStats(t, c);
  c.health = maximumHealth(t, c);
  return c;
}

}  // namespace qv
