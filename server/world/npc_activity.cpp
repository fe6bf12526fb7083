#include "world/npc_activity.hpp"

#include "world/npc_state.hpp"

#include <cmath>

namespace qv {

namespace {

// The horizontal squared distance, in double precision; NaN when either
// position is not a number, which every range test below treats as far.
double horizontalSquared(const vec3& a, const vec3& b) {
  const double dx = static_cast<double>(a[0]) - b[0];
  const double dz = static_cast<double>(a[2]) - b[2];
  return dx * dx + dz * dz;
}

}  // namespace

bool npcActive(server& zone, character& npc, wallTime now) {
  // Stamped at this very time (by the simulation set's refresh of this step,
  // or an earlier answer): the answer is yes, and a player nearby would only
  // stamp it again and enter it where it already stands.
  if (npc.npcActiveUntil == now + npcActiveTime) {
    auto held = zone.characters.find(npc.id);
    if (held == zone.characters.end() || held->second.get() != &npc) return true;
    auto entered = zone.simulatedNPCs.find(npc.id);
    if (entered != zone.simulatedNPCs.end() && entered->second == held->second) return true;
  }
  constexpr double range = static_cast<double>(npcSimulationRange) * npcSimulationRange;
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->ready || client->loading) continue;
    auto player = zone.characters.find(client->id);
    if (player == zone.characters.end() || !player->second) continue;
    const character& p = *player->second;
    if (p.playfield != npc.playfield || !(horizontalSquared(p.position, npc.position) <= range)) continue;
    npc.npcActiveUntil = now + npcActiveTime;
    // Only the zone's own record of the NPC can be registered.
    auto held = zone.characters.find(npc.id);
    if (held != zone.characters.end() && held->second.get() == &npc) zone.simulatedNPCs[npc.id] = held->second;
    return true;
  }
  return now < npc.npcActiveUntil;
}

void nearbyNPCs(const server& zone, std::uint32_t playfield, vec3 point,
                const std::function<void(std::uint32_t, const std::shared_ptr<character>&)>& visit) {
  // Beyond this the cell number would not fit the index's integers.
  constexpr float limit = 1e18f;
  if (!(std::fabs(point[0]) < limit) || !(std::fabs(point[2]) < limit)) return;
  const npcCell centre = npcCellOf(playfield, point);
  for (std::int64_t dx = -1; dx <= 1; ++dx) {
    for (std::int64_t dz = -1; dz <= 1; ++dz) {
      auto cell = zone.npcCells.find(npcCell{playfield, centre.x + dx, centre.z + dz});
      if (cell == zone.npcCells.end()) continue;
      for (const auto& [id, npc] : cell->second) {
        if (npc) visit(id, npc);
      }
    }
  }
}

}  // namespace qv
