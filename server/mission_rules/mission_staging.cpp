/*
 * Turns a mission's seed and stored layout bytes into the rooms, doors and NPCs its new world
 * starts with. Both staging functions decode mission.layout into a scene of their own through one
 * helper, so the layout bytes must be in the mission before either runs. The seed's parity is read
 * twice, once to choose the room placement and once to mirror the encounter positions, and the two
 * uses have to stay in step. The first failure ends a staging step, and its caller gets the error
 * instead of a partial list.
 */
#include "mission_rules/mission_staging.hpp"

#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "geometry/mission_layout.hpp"
#include "geometry/scene_geometry.hpp"
#include "npc/npc_types.hpp"
#include "world/npc_population.hpp"
#include "protocol/identity_types.hpp"

#include <cmath>
#include <string_view>

namespace qv {

namespace {

result<missionScene> unregisteredMissionScene(server& zone, const acceptedMission& mission) {
  if (!zone.geometry) return fail(error("the world has no scene geometry"));
  auto layout = decodeMissionLayout(
      std::string_view(reinterpret_cast<const char*>(mission.layout.data()), mission.layout.size()));
  if (!layout) return fail(layout.error());
  auto scene = zone.geometry->missionScene(*layout);
  if (!scene) return fail(scene.error());
  if (error err = scene->connectRooms(*layout)) return fail(err);
  return scene;
}

}  // namespace

result<std::string> missionLayoutBytes(std::uint32_t seed) {
  missionLayout layout;
  layout.library = missionRoomLibrary;
  layout.width = 4;
  layout.depth = 6;
  layout.floorHeight = 10;
  layout.reserved = {100, 100, 100};
  // Seed 6 takes the first pair and seed 7 the second. The pairs differ in the last three values
  // of each room, while the first value stays 0 and 37.
  if (seed % 2 == 0) {
    layout.rooms = {missionRoom{0, 0, 1, 3, 2}, missionRoom{37, 0, 1, 1, 0}};
  } else {
    layout.rooms = {missionRoom{0, 0, 2, 1, 0}, missionRoom{37, 0, 1, 3, 2}};
  }
  return layout.blob();
}

error stageMissionDoors(server& zone, acceptedMission& mission) {
  const std::uint32_t door = mission.offer.definition.PassageDoor;
  const Item* record = gameTables(zone).item(door);
  if (record == nullptr || record->Kind() != doorIdentity) return errorf("unsupported mission passage door {}", door);
  auto scene = unregisteredMissionScene(zone, mission);
  if (!scene) return scene.error();
  // Cleared only once the scene has been built, so a failure above leaves the mission's doors as
  // they were, and staging a second time does not double the list.
  mission.doors.clear();
  for (std::size_t i = 0; i < scene->links.size(); ++i)
    mission.doors.push_back(missionDoor{0, static_cast<std::uint32_t>(i), door});
  return {};
}

result<std::vector<std::shared_ptr<character>>> stageMissionEncounters(server& zone, const acceptedMission& mission) {
  std::vector<std::shared_ptr<character>> out;
  const auto& encounters = mission.offer.definition.Encounters;
  if (encounters.empty()) return out;
  auto scene = unregisteredMissionScene(zone, mission);
  if (!scene) return fail(scene.error());
  const gameContent& content = gameTables(zone);
  const bool mirrored = mission.offer.seed % 2 == 1;
  for (const MissionEncounter& encounter : encounters) {
    const auto group = content.NPCGroups.find(encounter.Definition);
    // One unusable encounter fails the whole staging: its group must exist, have a combat profile
    // at the encounter's level and name at least one position.
    if (group == content.NPCGroups.end() || !group->second ||
        !npcCombatProfile(content, encounter.Definition, group->second->MonsterData, encounter.Level) ||
        encounter.Positions.empty())
      return fail(errorf("unsupported mission encounter {} level {}", encounter.Definition, encounter.Level));
    for (vec3 at : encounter.Positions) {
      // Mirroring is a half turn about x 20, z 30, with the height kept: x 10, z 5 becomes x 30, z
      // 55. The sums 40 and 60 are ten times the layout's width 4 and depth 6, so a change of
      // those sizes has to be carried over here.
      if (mirrored) {
        at[0] = 40 - at[0];
        at[2] = 60 - at[2];
      }
      if (!std::isfinite(at[0]) || !std::isfinite(at[1]) || !std::isfinite(at[2]))
        return fail(error("invalid mission encounter position"));
      // The floor is probed from 1 above the listed height and the NPC is set 0.01 above what is
      // found: floor at 4.8 gives 4.81. The normal starts at zero, so a probe that leaves it
      // untouched fails the test below, as does a surface that does not face upward.
      vec3 ground{}, normal{};
      scene->floor(ground, normal, vec3{at[0], at[1] + 1, at[2]});
      at[1] = ground[1] + 0.01f;
      if (scene->roomAt(at) == nullptr || !(normal[1] > 0))
        return fail(errorf("mission encounter has no floor at [{} {} {}]", at[0], at[1], at[2]));
      if (!zone.identities) return fail(error("the world has no NPC identities"));
      // Reserved after the position has passed its checks, so a rejected position uses up no id of
      // its own.
      auto id = reserveNPC(*zone.identities, zone.nextNPC);
      if (!id) return fail(id.error());
      auto npc = makeNPCSpawn(zone, *group->second, encounter.Level, at);
      npc->id = *id;
      npc->playfield = mission.world;
      npc->geometry = zone.geometry;
      if (npc->motion) npc->motion->roaming = false;
      out.push_back(std::move(npc));
    }
  }
  return out;
}

}  // namespace qv
