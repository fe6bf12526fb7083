/*
 * Builds zones and translates characters between their live form and the stored record. Saving
 * goes through record(), which joins profile, position and vitals; loading goes through
 * characterFromRecord(), which rebuilds the character and keeps snapshots of what was stored.
 * Derived values such as maximum health come from a statSubject filled from the character, so the
 * fields it reads must be set first. A field added to one direction needs its counterpart in the
 * other, or it is lost on a save and load.
 */
#include "runtime/state.hpp"

#include "gamedata/npc_combat.hpp"

#include <fmt/format.h>

namespace qv {

std::unique_ptr<server> newZone(const worldServices& services, double gameSeconds, wallTime clockStarted,
                                std::int64_t weather, wallTime weatherUntil) {
  auto zone = std::make_unique<server>();
  // Only the worldServices part is assigned; the rest of the new server keeps its defaults. This
  // must come before the door copy below, which it would otherwise overwrite with the shared
  // pointer.
  static_cast<worldServices&>(*zone) = services;
  // A zone's door states are its own: opening a door here opens it nowhere else.
  if (services.cityDoors) zone->cityDoors = std::make_shared<std::map<doorOrigin, bool>>(*services.cityDoors);
  zone->gameSeconds = gameSeconds;
  zone->clockStarted = clockStarted;
  zone->weather = weather;
  zone->weatherUntil = weatherUntil;
  return zone;
}

namespace {

// Gathers what the maximum health and nano rules need. Profile health is set only for an NPC with
// a combat profile; otherwise the field keeps its default.
statSubject subjectOf(const character& c) {
  statSubject s;
  s.npc = c.npc;
  if (c.npc && c.combatProfile) s.profileHealth = c.combatProfile->Health;
  s.appearance = c.appearance;
  s.level = c.level;
  s.profession = c.profession;
  s.resurrectionShock = c.resurrectionShock;
  s.stats = baseStats(c);
  // Item and nano bonuses join here once the inventory and nano effects
  // have their bonus rules; until then they contribute nothing.
  return s;
}

}  // namespace

characterStats baseStats(const character& c) {
  // Null unless the character is an NPC with a combat profile, so a player's stats never draw on
  // profile skills.
  const std::map<std::uint32_t, std::int32_t>* skills = c.npc && c.combatProfile ? &c.combatProfile->Skills : nullptr;
  return qv::baseStats(c.stats, c.appearance, skills);
}

std::uint32_t maximumHealth(const character& c) { return qv::maximumHealth(subjectOf(c)); }

std::uint32_t maximumNano(const character& c) { return qv::maximumNano(subjectOf(c)); }

character newPlayerCharacter(std::uint32_t id) {
  character c;
  c.id = id;
  c.name = fmt::format("Local Explorer {}", id);
  c.playfield = 950;
  // Spreads new characters over four spots 3 units apart: ids 1 to 4 get z 56.875, 59.875, 62.875
  // and 65.875, and id 5 is back at the first. Id 0 wraps in unsigned arithmetic and lands on the
  // fourth.
  std::uint32_t k = (id - 1u) % 4u;
  c.position = {52.625f, 14.75f, 56.875f + static_cast<float>(k) * 3.0f};
  c.rotation = {0, 0, 0, 1};
  c.appearance = 789;
  c.level = 1;
  c.profession = 1;
  c.stats = defaultCharacterStats(1);
  // Comes last because the maximum is worked out from the appearance, level, profession and stats
  // set above.
  c.health = maximumHealth(c);
  return c;
}

// The profile takes the stats as baseStats() gives them, not the raw set, and a profession of 0 is
// written as 1.
playerProfile profile(const character& c) {
  return playerProfile{
      .ID = c.id,
      .Name = c.name,
      .Title = c.title,
      .Appearance = unpackAppearance(c.appearance),
      .HeadMesh = c.headMesh,
      .Height = c.height,
      .MonsterData = c.monsterData,
      .Level = c.level,
      .Experience = c.experience,
      .InsuredExperience = c.insuredExperience,
      .Profession = c.profession < 2 ? std::uint16_t{1} : c.profession,
      .Stats = baseStats(c),
      .Running = c.running,
      .BrowserTokenHash = c.browserTokenHash,
      .ResurrectionTerminal = c.resurrectionTerminal,
      .ImplantChangesUntil = c.implantChangesUntil,
  };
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
  return playerPosition{.Playfield = c.playfield, .Position = c.position, .Rotation = c.rotation,
                        .ReturnDoor = c.returnDoor};
}

// The position passes through stored() here and through editor() on loading, so the record's
// position is not in the form the live character uses.
characterRecord record(const character& c) {
  return characterRecord{.Profile = profile(c), .Position = stored(currentPosition(c)), .Vitals = vitals(c)};
}

// Mirrors vitals() field by field. Health is copied as given, with no comparison against the
// maximum, and the resurrection shock set here feeds later maximumHealth() and maximumNano()
// calls.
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

character characterFromRecord(const characterRecord& r) {
  const playerProfile& p = r.Profile;
  playerPosition position = editor(r.Position);
  character c;
  c.id = p.ID;
  c.name = p.Name;
  c.title = p.Title;
  c.playfield = position.Playfield;
  c.position = position.Position;
  c.rotation = position.Rotation;
  // Must be set before the stats are normalised, since baseStats() reads the appearance.
  c.appearance = packed(p.Appearance);
  c.headMesh = p.HeadMesh;
  c.height = p.Height;
  c.monsterData = p.MonsterData;
  c.level = p.Level;
  c.experience = p.Experience;
  c.insuredExperience = p.InsuredExperience;
  c.profession = p.Profession < 2 ? std::uint16_t{1} : p.Profession;
  c.stats = p.Stats;
  c.running = p.Running;
  c.returnDoor = position.ReturnDoor;
  c.browserTokenHash = p.BrowserTokenHash;
  // Normalise the stats (breed defaults for an empty set), then start at full health.
  c.stats = baseStats(c);
  c.health = maximumHealth(c);
  // The stored vitals replace the health set just above, so a character saved at 40 health loads
  // with 40.
  applyVitals(c, r.Vitals);
  c.resurrectionTerminal = p.ResurrectionTerminal;
  c.implantChangesUntil = p.ImplantChangesUntil;
  // The snapshots keep what the database holds, so the next profile save
  // writes any normalisation made above.
  c.savedProfile = p;
  // Kept in the converted form, the same one currentPosition() returns, so the two can be compared
  // directly.
  c.savedPosition = position;
  c.savedVitals = r.Vitals;
  return c;
}

}  // namespace qv
