/*
 * Looks the playfield up in the scene geometry; without geometry it's false.
 */
#include "session/dungeon_scene.hpp"

#include "geometry/scene_geometry.hpp"

namespace qv {

bool inDungeon(const server& zone, std::uint32_t playfield) {
  return zone.geometry && zone.geometry->dungeon(playfield) != nullptr;
}

}  // namespace qv
