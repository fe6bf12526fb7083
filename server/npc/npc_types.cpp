#include "npc/npc_types.hpp"

#include "gamedata/types.hpp"

#include <cmath>
#include <numbers>

namespace qv {

std::array<float, 4> npcSpawnRotation(const NPCGroup* group) {
  if (!group || !group->FixedSource) return {0, 0, 0, 1};
  const double half = group->FixedSource->Angles[0] * std::numbers::pi / 360.0;
  return {0, static_cast<float>(std::sin(half)), 0, static_cast<float>(std::cos(half))};
}

}  // namespace qv
