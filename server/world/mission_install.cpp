/*
 * Builds a new zone around a mission by taking its NPCs' saved copies and its objective out of the
 * accepting zone's maps, which are touched only after the world and scene checks pass. A separate
 * zone command brings the owner's journal up to date.
 */
#include "world/mission_install.hpp"

#include "missions/mission_load.hpp"
#include "world/world_runtime.hpp"

namespace qv {

error installMission(server& s, const std::vector<std::shared_ptr<character>>& spawned,
                     const acceptedMission& mission) {
  if (!s.world) return errorf("mission {} has no world to join", mission.id);
  if (s.geometry)
    if (auto scene = prepareMissionWorld(s.geometry.get(), mission); !scene) return scene.error();
  auto zone = newZone(s, s.gameSeconds, s.clockStarted, s.weather, s.weatherUntil);
  zone->playfield = mission.world;
  zone->savedNPCs.emplace();
  for (const auto& npc : spawned) {
    if (!npc) continue;
    zone->characters[npc->id] = npc;
    noteTraces(*zone, *npc);
    zone->mobileNPCs[mission.world].push_back(npc);
    if (s.savedNPCs) {
      if (auto copy = s.savedNPCs->find(npc->id); copy != s.savedNPCs->end()) {
        (*zone->savedNPCs)[npc->id] = std::move(copy->second);
        s.savedNPCs->erase(copy);
      }
    }
    s.activeNPCs.erase(npc->id);
  }
  const std::uint32_t objective = mission.objective;
  // An objective of 0 means there is no item to move. Placement and world item are each moved only
  // if present.
  if (auto r = s.items.find(objective); objective != 0 && r != s.items.end()) {
    zone->items[objective] = std::move(r->second);
    s.items.erase(r);
    if (auto p = s.itemPlacements.find(objective); p != s.itemPlacements.end()) {
      zone->itemPlacements[objective] = p->second;
      s.itemPlacements.erase(p);
    }
    if (auto w = s.worldItems.find(objective); w != s.worldItems.end()) {
      zone->worldItems[objective] = w->second;
      s.worldItems.erase(w);
    }
  }
  // Has to come last: the zone is given away here and can no longer be filled.
  return createMission(*s.world, std::move(zone), mission);
}

error missionJournalUpdate::execute(server& zone) {
  const auto owner = zone.characters.find(mission.owner);
  if (owner == zone.characters.end() || !owner->second) return {};
  // A fresh object replaces the old one, so other holders of the old pointer keep the mission as
  // it was.
  for (auto& m : owner->second->missions)
    if (m && m->id == mission.id) m = std::make_shared<acceptedMission>(mission);
  return {};
}

}  // namespace qv
