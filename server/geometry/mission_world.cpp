// Mission worlds: the door geometry, the connection of a scene's rooms and
// the registry of mission scenes by mission world.
#include "geometry/mission_scene.hpp"
#include "geometry/scene_geometry.hpp"

#include "gamedata/load.hpp"

#include <cmath>
#include <deque>
#include <mutex>

namespace qv {

// The low two bits of the place code name a side of the tile and the rest number the tile row by
// row. With spanX 5, code 30 is side 2 of tile 7, which is column 2, row 1.
std::pair<int, vec3> missionScene::portal(const placedRoom& room, std::uint16_t placeCode) const {
  const dungeonRoom& t = *room.roomTemplate;
  const dungeonTilemap& g = ground();
  const unsigned tile = unsigned(placeCode) >> 2;
  const unsigned column = tile % room.spanX(), row = tile / room.spanX();
  float px = float(column) * g.spacing + 1, pz = float(row) * g.spacing + 1;
  switch (placeCode & 3) {
    case 0:
      // Stopping just short of a full unit keeps the ground lookup below on the door's own tile:
      // at spacing 2, row 1 gives 3 + 0.999 = 3.999, still under the tile's edge at 4.
      pz += 0.999f;
      break;
    case 1:
      px += 0.999f;
      break;
    case 2:
      pz -= 0.999f;
      break;
    default:
      px -= 0.999f;
      break;
  }
  const float py =
      g.floor(float(t.bounds[0]) * g.spacing + px, 0, float(t.bounds[1]) * g.spacing + pz).first - t.minHeight;
  // Made relative to the middle offsets, which is where the room's position sits in the tile
  // frame, so the turn goes round that position.
  const vec3 local{px - middleOffset(room.spanX(), g.spacing), py, pz - middleOffset(room.spanZ(), g.spacing)};
  const vec3 turned = quarterTurn(room.rotation, local);
  // Masking after the sum is enough, since the tile number only adds multiples of 4: code 30 with
  // rotation 3 gives 33 & 3 = 1, the same as side 2 turned three times.
  return {(placeCode + room.rotation) & 3,
          {turned[0] + room.position[0], turned[1] + room.position[1], turned[2] + room.position[2]}};
}

namespace {

struct collectedPortal {
  std::size_t room = 0;
  vec3 position{};
  int direction = 0;
  int storey = 0;
  bool paired = false;
};

// Differences in single precision, compared in double.
bool near(float a, float b, double limit) { return std::abs(double(a - b)) < limit; }

// Two doors form a passage when they belong to different rooms on the same storey, almost coincide
// and face opposite ways, such as directions 3 and 1. Height has the wider tolerance.
bool matches(const collectedPortal& p, const collectedPortal& q) {
  return q.room != p.room && q.storey == p.storey && q.direction == ((p.direction + 2) & 3) &&
         near(p.position[0], q.position[0], 0.1) && near(p.position[1], q.position[1], 0.3) &&
         near(p.position[2], q.position[2], 0.1);
}

}  // namespace

error missionScene::connectRooms(const missionLayout& layout) {
  // The layout's room i is placed room i; another layout cannot be read against it.
  if (layout.rooms.size() != rooms.size()) return error("mission layout does not match the dungeon scene");
  // Earlier results are dropped first, so the scene can be connected again. An error further down
  // leaves these fields partly filled, and such a scene should be discarded, as addMission does.
  links.clear();
  entrance.reset();
  exitPosition = {};
  exitDirection = 0;

  std::vector<collectedPortal> portals;
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    for (const auto& [a, b] : rooms[i].roomTemplate->doors) {
      // Only doors whose first value is −1 are collected as portals; their second value is the
      // place code.
      if (a != -1) continue;
      const auto [direction, position] = portal(rooms[i], std::uint16_t(b));
      portals.push_back({i, position, direction, layout.rooms[i].floor, false});
    }
  }
  for (std::size_t i = 0; i < portals.size(); ++i) {
    collectedPortal& p = portals[i];
    if (p.paired) continue;
    collectedPortal* match = nullptr;
    // Starting after i is enough: matches is symmetric, so an earlier portal that fitted this one
    // would already have paired with it.
    for (std::size_t k = i + 1; k < portals.size(); ++k) {
      collectedPortal& q = portals[k];
      if (q.paired || !matches(p, q)) continue;
      // The search runs on after the first match, to refuse a door that fits two others instead of
      // letting door order decide.
      if (match) return error("ambiguous dungeon portal");
      match = &q;
    }
    if (match) {
      p.paired = match->paired = true;
      links.push_back({{p.room, match->room}, p.position, p.direction});
      continue;
    }
    // A portal without a partner leads outside. The first becomes the entrance and a second is an
    // error.
    if (entrance) return error("dungeon must have exactly one exterior portal");
    entrance = p.room;
    exitPosition = p.position;
    exitDirection = p.direction;
  }
  if (!entrance) return error("dungeon has no exterior portal");

  // Walks the links breadth first from the entrance. Rooms are marked when queued, so loops end
  // and visited counts each room once.
  std::vector<bool> seen(rooms.size(), false);
  std::deque<std::size_t> queue{*entrance};
  seen[*entrance] = true;
  std::size_t visited = 1;
  while (!queue.empty()) {
    const std::size_t r = queue.front();
    queue.pop_front();
    for (const roomLink& l : links) {
      std::size_t other;
      if (l.rooms[0] == r) {
        other = l.rooms[1];
      } else if (l.rooms[1] == r) {
        other = l.rooms[0];
      } else {
        continue;
      }
      if (seen[other]) continue;
      seen[other] = true;
      ++visited;
      queue.push_back(other);
    }
  }
  if (visited != rooms.size()) return error("dungeon contains unreachable rooms");
  return {};
}

std::shared_ptr<const qv::missionScene> sceneGeometry::mission(std::uint32_t world) const {
  // The caller receives shared ownership, so the scene stays alive after the lock is released,
  // even if the mission is then removed.
  std::shared_lock lock(missionsMutex_);
  const auto it = missions_.find(world);
  return it == missions_.end() ? nullptr : it->second;
}

error sceneGeometry::addMission(std::uint32_t world, const missionLayout& layout) {
  const gameContent& tables = content ? *content : gameData();
  if (world == 0 || tables.Playfields.contains(world) || playfields.contains(world)) {
    return errorf("mission identity {} conflicts with a public playfield", world);
  }
  // The scene is built and connected before the lock is taken, so lookups are not held up by the
  // loading. A duplicate id therefore shows only at the insertion, where the scene already
  // registered is kept.
  auto scene = missionScene(layout);
  if (!scene) return scene.error();
  if (error e = scene->connectRooms(layout)) return e;
  auto shared = std::make_shared<const qv::missionScene>(std::move(*scene));
  std::unique_lock lock(missionsMutex_);
  if (!missions_.try_emplace(world, std::move(shared)).second) {
    return errorf("mission identity {} is already registered", world);
  }
  return {};
}

void sceneGeometry::removeMission(std::uint32_t world) {
  std::shared_ptr<const qv::missionScene> removed;
  {
    std::unique_lock lock(missionsMutex_);
    const auto it = missions_.find(world);
    if (it == missions_.end()) return;
    removed = std::move(it->second);
    missions_.erase(it);
  }
  // A scene still in use by a query lives on until that query ends; the
  // last owner frees it, outside the lock.
}

}  // namespace qv
