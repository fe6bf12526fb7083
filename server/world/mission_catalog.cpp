/*
 * Keeps three maps in step over one set of accepted missions: the mission itself is held by id,
 * while the world and exterior maps lead only to ids.
 */
#include "world/mission_catalog.hpp"

namespace qv {

missionCatalog newMissionCatalog(const std::vector<acceptedMission>& missions) {
  missionCatalog c;
  for (const auto& m : missions) addMission(c, m);
  return c;
}

std::vector<acceptedMission> lookup(const missionCatalog& catalog, std::uint32_t id, std::uint32_t world,
                                    std::uint32_t exterior) {
  std::vector<acceptedMission> out;
  if (exterior != 0) {
    const auto set = catalog.byExterior.find(exterior);
    if (set == catalog.byExterior.end()) return out;
    for (const std::uint32_t m : set->second) {
      if (const auto it = catalog.byID.find(m); it != catalog.byID.end()) out.push_back(it->second);
    }
    return out;
  }
  // A world without a mission turns the id into 0, so the caller's own `id` is not used as a
  // fallback.
  if (world != 0) {
    const auto it = catalog.byWorld.find(world);
    id = it == catalog.byWorld.end() ? 0 : it->second;
  }
  if (const auto it = catalog.byID.find(id); it != catalog.byID.end()) out.push_back(it->second);
  return out;
}

void addMission(missionCatalog& catalog, const acceptedMission& mission) {
  catalog.byID.insert_or_assign(mission.id, mission);
  catalog.byWorld[mission.world] = mission.id;
  catalog.byExterior[exteriorPlayfield(mission)].insert(mission.id);
}

// World and exterior are read from the argument, not from the stored copy, so they must be those
// the mission was added with.
void removeMission(missionCatalog& catalog, const acceptedMission& mission) {
  catalog.byID.erase(mission.id);
  catalog.byWorld.erase(mission.world);
  if (const auto it = catalog.byExterior.find(exteriorPlayfield(mission)); it != catalog.byExterior.end()) {
    it->second.erase(mission.id);
    if (it->second.empty()) catalog.byExterior.erase(it);
  }
}

}  // namespace qv
