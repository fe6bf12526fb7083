#pragma once
// The world's index of accepted missions, owned by the world directory:
// zones only ever see copies.
#include "missions/accepted_mission.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace qv {

struct missionCatalog {
  std::map<std::uint32_t, acceptedMission> byID;
  std::map<std::uint32_t, std::uint32_t> byWorld;               // private world -> mission id
  std::map<std::uint32_t, std::set<std::uint32_t>> byExterior;  // exterior playfield -> mission ids
};

// The catalog of the missions loaded at start, in list order.
missionCatalog newMissionCatalog(const std::vector<acceptedMission>& missions);

// Copies of the matching missions: every mission of `exterior` when it is
// not 0, else the mission of private world `world` when that is not 0, else
// the mission `id`; empty when nothing matches.
std::vector<acceptedMission> lookup(const missionCatalog& catalog, std::uint32_t id, std::uint32_t world,
                                    std::uint32_t exterior);

// Adds (or replaces) a mission in all three indexes.
void addMission(missionCatalog& catalog, const acceptedMission& mission);
// Removes a mission from all three indexes.
void removeMission(missionCatalog& catalog, const acceptedMission& mission);

}  // namespace qv
