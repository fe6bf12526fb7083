/*
 * Looks up two things in the loaded NPC content: the rotation a group's NPC spawns with, and the
 * combat profile for a monster at a level.
 */
#include "npc/npc_types.hpp"

#include "gamedata/load.hpp"
#include "gamedata/types.hpp"

#include <cmath>
#include <numbers>

namespace qv {

std::array<float, 4> npcSpawnRotation(const NPCGroup* group) {
  if (!group || !group->FixedSource) return {0, 0, 0, 1};
  // A quaternion takes half the angle, hence 360 and not 180: 90 degrees gives π/4 and so about
  // (0, 0.707, 0, 0.707), a turn about the y axis.
  const double half = group->FixedSource->Angles[0] * std::numbers::pi / 360.0;
  return {0, static_cast<float>(std::sin(half)), 0, static_cast<float>(std::cos(half))};
}

const NPCCombatProfile* npcCombatProfile(const gameContent& content, const std::string& groupID,
                                         std::uint32_t monsterData, std::uint16_t level) {
  auto group = content.NPCGroups.find(groupID);
  if (group == content.NPCGroups.end() || !group->second) return nullptr;
  auto species = content.NPCCombatProfiles.find(monsterData);
  if (species == content.NPCCombatProfiles.end()) return nullptr;
  auto profile = species->second.find(level);
  if (profile == species->second.end()) return nullptr;
  return SupportsCombatProfile(*group->second, monsterData, &profile->second) ? &profile->second : nullptr;
}

}  // namespace qv
