/*
 * Turns the passage doors of a private mission world into packets: for each door its object, then
 * its status. The mission comes from the character's playfield, and its scene tells where each
 * door stands, so a door's `passage` must be a valid index into the scene's links. A playfield
 * without a mission gives an empty list, and a fault with one door fails the whole list.
 */
#include "mission_rules/mission_doors.hpp"

#include "gamedata/load.hpp"
#include "geometry/scene_geometry.hpp"
#include "missions/accepted_mission.hpp"
#include "mission_rules/mission_world.hpp"
#include "session/doors.hpp"

#include <cmath>
#include <numbers>

namespace qv {

result<std::vector<std::vector<std::uint8_t>>> missionDoorPackets(server& zone, const character& c) {
  std::vector<std::vector<std::uint8_t>> out;
  auto mission = worldMission(zone, c.playfield);
  if (!mission) return fail(mission.error());
  if (!*mission) return out;
  const acceptedMission& m = **mission;
  auto scene = missionWorldScene(zone, m);
  if (!scene) return fail(scene.error());
  const auto& links = (*scene)->links;
  if (m.doors.size() != links.size()) return fail(errorf("mission {} has incomplete passage doors", m.id));
  const gameContent& content = gameTables(zone);
  out.reserve(2 * m.doors.size());
  for (const missionDoor& door : m.doors) {
    if (door.passage >= links.size()) return fail(errorf("mission door {} has no paired passage", door.id));
    const roomLink& link = links[door.passage];
    // A quarter turn is 90°: the half angle of the quaternion is 45° per turn.
    const double half = link.direction * std::numbers::pi / 4;
    // A turn about the y axis alone: direction 1 gives about (0, 0.707, 0, 0.707), direction 2
    // about (0, 1, 0, 0).
    const quaternion rotation{0, static_cast<float>(std::sin(half)), 0, static_cast<float>(std::cos(half))};
    auto packet = doorPacket(content, c.playfield, door.id, door.templateID, link.position, rotation, false, true);
    if (!packet) return fail(packet.error());
    out.push_back(std::move(*packet));
    out.push_back(doorStatusPacket(door.id, 0, true, 1));
  }
  return out;
}

}  // namespace qv
