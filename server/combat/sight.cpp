/*
 * Decides whether one character can see another in a fight. combatVisible settles the cases that
 * need no geometry and finds both eye points, then lineOfSight tests the rooms and traces the line
 * between them.
 */
#include "combat/fights.hpp"

// Kept apart from the movement rules: the scene's collision sphere and the
// movement model's share a name.
#include "geometry/mission_scene.hpp"
#include "geometry/scene_geometry.hpp"
#include "geometry/terrain.hpp"

#include <algorithm>

namespace qv {

namespace {

constexpr float eyeHeight = 1.6f;

}  // namespace

bool combatVisible(const server& zone, const character& viewer, const character& target, wallTime now) {
  if (viewer.playfield != target.playfield) return false;
  // A playfield without physical geometry blocks nothing, so everyone in it sees everyone else.
  if (viewer.id == target.id || !zone.geometry || !zone.geometry->physical(viewer.playfield)) return true;
  vec3 from = currentPosition(zone, viewer, now);
  vec3 to = currentPosition(zone, target, now);
  from[1] += eyeHeight;
  to[1] += eyeHeight;
  return lineOfSight(*zone.geometry, viewer.playfield, from, to);
}

bool lineOfSight(sceneGeometry& geometry, std::uint32_t playfield, vec3 from, vec3 to) {
  if (const auto scene = geometry.dungeon(playfield)) {
    const placedRoom* a = scene->roomAt(from);
    const placedRoom* b = scene->roomAt(to);
    // A point outside all rooms sees nothing and is not seen.
    if (!a || !b) return false;
    if (a != b) {
      // Links hold room indices, so the pointers are turned into positions in the room list. Only
      // directly linked rooms can see each other, not two joined through a third.
      const auto ia = static_cast<std::size_t>(a - scene->rooms.data());
      const auto ib = static_cast<std::size_t>(b - scene->rooms.data());
      const bool linked = std::any_of(scene->links.begin(), scene->links.end(), [&](const roomLink& l) {
        return (l.rooms[0] == ia && l.rooms[1] == ib) || (l.rooms[0] == ib && l.rooms[1] == ia);
      });
      if (!linked) return false;
    }
  }
  const terrain* ground = nullptr;
  if (geometry.terrain) {
    if (auto t = geometry.terrain->find(playfield); t != geometry.terrain->end()) ground = &t->second;
  }
  // The line is traced both ways, and a hit in either direction blocks the view.
  if (geometry.line(playfield, ground, true, from, to).hit) return false;
  return !geometry.line(playfield, ground, true, to, from).hit;
}

}  // namespace qv
