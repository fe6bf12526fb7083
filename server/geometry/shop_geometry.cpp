// Static interiors: a room library whose rooms stand where the client
// authored them, linked by their doors, which name the neighbouring room.
#include "geometry/scene_geometry.hpp"

namespace qv {

result<qv::missionScene> sceneGeometry::staticDungeon(std::uint32_t id) {
  auto read = readDungeonLibrary(database, id);
  if (!read) return fail(read.error());
  // The library gets its final home before the rooms take pointers into it; the scene shares its
  // ownership below, so those pointers outlive this function.
  auto library = std::make_shared<const dungeonLibrary>(std::move(*read));
  qv::missionScene scene;
  scene.rooms.reserve(library->rooms.size());
  for (std::size_t i = 0; i < library->rooms.size(); ++i) {
    const dungeonRoom& t = library->rooms[i];
    if (t.water) return fail(errorf("public interior {} room {} requires liquid physics", id, i));
    // Rooms are added in library order and a failure ends the build, so index i means the same
    // room in the scene and in the library. The door links below rely on that.
    auto s = surface(std::uint32_t(id * 65536 + i));
    if (!s) return fail(s.error());
    if (!*s) return fail(errorf("missing public interior {} room {} surface", id, i));
    scene.rooms.push_back({&t, t.position, t.rotation, *s});
  }
  scene.library = library;
  scene.entrance = 0;
  for (std::size_t j = 0; j < scene.rooms.size(); ++j) {
    for (const auto& [a, b] : library->rooms[j].doors) {
      const auto [direction, position] = scene.portal(scene.rooms[j], std::uint16_t(b));
      if (a == -1) continue;
      if (a < 0 || std::size_t(a) >= scene.rooms.size()) {
        return fail(errorf("invalid public interior {} room link {}", id, a));
      }
      // A link is recorded from its lower-numbered room, so a door between rooms 2 and 5 that both
      // list is added while j is 2 and skipped while j is 5.
      if (j < std::size_t(a)) scene.links.push_back({{j, std::size_t(a)}, position, direction});
    }
  }
  return scene;
}

}  // namespace qv
