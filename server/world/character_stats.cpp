#include "world/character_stats.hpp"

#include "gamedata/npc_combat.hpp"

namespace qv {

namespace {

statSubject subjectOf(const statContent& t, const character& c) {
  statSubject s;
  s.npc = c.npc;
  if (c.npc && c.combatProfile) s.profileHealth = c.combatProfile->Health;
  s.appearance = c.appearance;
  s.level = c.level;
  s.profession = c.profession;
  s.resurrectionShock = c.resurrectionShock;
  s.stats = baseStats(t, c);
  // Item and nano bonuses join here once the inventory and nano effects
  // have their bonus rules; until then they contribute nothing.
  return s;
}

}  // namespace

characterStats baseStats(const statContent& t, const character& c) {
  const std::map<std::uint32_t, std::int32_t>* skills = c.npc && c.combatProfile ? &c.combatProfile->Skills : nullptr;
  return qv::baseStats(t, c.stats, c.appearance, skills);
}

std::uint32_t maximumHealth(const statContent& t, const character& c) {
  return qv::maximumHealth(t, subjectOf(t, c));
}

std::uint32_t maximumNano(const statContent& t, const character& c) { return qv::maximumNano(t, subjectOf(t, c)); }

std::int32_t directHealthBonus(const gameContent&, const character&) { return 0; }

std::int32_t nanoBonus(const gameContent&, const character&, std::uint32_t) { return 0; }

std::int32_t equipmentBonus(const gameContent&, const character&, std::uint32_t) { return 0; }

}  // namespace qv
