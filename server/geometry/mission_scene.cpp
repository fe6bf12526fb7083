/*
 * Builds a scene from a mission layout and answers point, floor, line and sphere queries against
 * it. sceneGeometry::missionScene sets every room down at a position and rotation, with pointers
 * to its template and surface. A query picks one room with roomAt, using the tile frame and the
 * library's ground tilemap, then asks that room's surface in the template frame and turns the
 * answer back into the scene frame. The build leaves links and entrance empty, so connectRooms has
 * to run before safePosition can give a real point.
 */
#include "geometry/mission_scene.hpp"

#include "geometry/scene_geometry.hpp"

#include <algorithm>
#include <cmath>

namespace qv {

// The double modulo brings a negative k into 0 to 3, so −1 becomes 3 and a turn by −k undoes a
// turn by k. Components are only swapped and negated, which adds no rounding.
vec3 quarterTurn(int k, const vec3& v) {
  switch (((k % 4) + 4) % 4) {
    case 1:
      return {v[2], v[1], -v[0]};
    case 2:
      return {-v[0], v[1], -v[2]};
    case 3:
      return {-v[2], v[1], v[0]};
    default:
      return v;
  }
}

// The halving is done in integers, so an even span takes the lower of its two middle tiles: at
// spacing 2, a span of 5 gives 2.5 × 2 + 1 = 6 and a span of 10 gives 4.5 × 2 + 1 = 10.
float middleOffset(std::uint16_t span, float spacing) { return (float((int(span) - 1) / 2) + 0.5f) * spacing + 1; }

namespace {

vec3 add(const vec3& a, const vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// The floor step under a tile: the lowest of it and its three neighbours
// towards −x and −z (reads clamp into the grid, so −1 reads 0).
std::uint8_t lowestStep(const dungeonTilemap& g, long long gx, long long gz) {
  return std::min({g.floorAt(gx, gz), g.floorAt(gx - 1, gz), g.floorAt(gx, gz - 1), g.floorAt(gx - 1, gz - 1)});
}

// The hit of a room's surface (template frame) in the scene frame.
sceneHit toScene(const placedRoom& room, sceneHit h) {
  h.point = room.globalPoint(h.point);
  // A normal is a direction, so it takes the same turn as the point but no shift.
  h.normal = quarterTurn(room.rotation - room.roomTemplate->rotation, h.normal);
  return h;
}

}  // namespace

// The template can itself be rotated in its library, so the turn is the difference of the two
// rotations. globalPoint uses the opposite difference and swaps the two positions; the two must
// stay inverses of each other.
vec3 placedRoom::templatePoint(const vec3& p) const {
  return add(quarterTurn(roomTemplate->rotation - rotation, sub(p, position)), roomTemplate->position);
}

vec3 placedRoom::globalPoint(const vec3& q) const {
  return add(quarterTurn(rotation - roomTemplate->rotation, sub(q, roomTemplate->position)), position);
}

// Tiles are stored unrotated, so this undoes the room's whole rotation and not the difference used
// by templatePoint. The room's own position maps to the middle offsets of its spans.
vec3 placedRoom::tilePoint(float spacing, const vec3& p) const {
  const vec3 d = quarterTurn(-rotation, sub(p, position));
  return {d[0] + middleOffset(spanX(), spacing), d[1], d[2] + middleOffset(spanZ(), spacing)};
}

const placedRoom* missionScene::roomAt(const vec3& p) const {
  const dungeonTilemap& g = ground();
  for (const placedRoom& room : rooms) {
    const dungeonRoom& t = *room.roomTemplate;
    const vec3 tp = room.tilePoint(g.spacing, p);
    // Compared before converting, so NaN and huge coordinates fall outside.
    const double fx = std::floor(double(tp[0] / g.spacing)), fz = std::floor(double(tp[2] / g.spacing));
    // The upper bounds are exclusive: a span of 5 accepts tiles 0 to 4. This check also keeps the
    // tile index below inside the template's bounds.
    if (!(fx >= 0 && fx < room.spanX() && fz >= 0 && fz < room.spanZ())) continue;
    const long long gx = t.bounds[0] + (long long)fx, gz = t.bounds[1] + (long long)fz;
    const std::size_t index = std::size_t(gz) * std::size_t(g.width) + std::size_t(gx);
    // The low seven bits are the tile type. Type 0 means the room has no tile here, so the search
    // goes on to later rooms.
    const int type = g.tiles[index] & 0x7F;
    if (type == 0) continue;
    const float bottom = float(lowestStep(g, gx, gz)) * g.scale - t.minHeight + room.position[1];
    // A ceiling byte of 32 leaves the tileset height as it is, and other values stretch or shrink
    // it: at scale 1, a byte of 36 gives a factor of 1 + 0.25 × 4 = 2.
    const float top =
        bottom + g.tilesetHeights[std::size_t(type)] * (1 + 0.25f * g.scale * float(int(g.ceilings[index]) - 32));
    if (bottom - 0.5f <= p[1] && p[1] <= top + 0.5f) return &room;
  }
  return nullptr;
}

vec3 missionScene::safePosition() const {
  if (!entrance || *entrance >= rooms.size()) return {};
  const placedRoom& e = rooms[*entrance];
  const dungeonRoom& r = *e.roomTemplate;
  const dungeonTilemap& g = ground();
  const auto walkable = [&g](long long x, long long z) {
    if (x < 0 || z < 0 || x >= g.width || z >= g.depth) return false;
    return (g.tiles[std::size_t(z) * std::size_t(g.width) + std::size_t(x)] & 0x7F) != 0;
  };
  const vec3 t = e.tilePoint(g.spacing, e.position);
  const long long gx = r.bounds[0] + (long long)std::floor(double(t[0] / g.spacing));
  const long long gz = r.bounds[1] + (long long)std::floor(double(t[2] / g.spacing));
  if (walkable(gx, gz)) {
    // floorAt clamps into the grid, so a neighbour at −1 reads row or column 0.
    const std::uint8_t top =
        std::max({g.floorAt(gx, gz), g.floorAt(gx - 1, gz), g.floorAt(gx, gz - 1), g.floorAt(gx - 1, gz - 1)});
    // The highest of the four steps is used here, where roomAt takes the lowest, so the point is
    // not below any of them.
    return {e.position[0], float(top) * g.scale - r.minHeight + e.position[1], e.position[2]};
  }
  for (long long x = r.bounds[0]; x < r.bounds[2]; ++x) {
    for (long long z = r.bounds[1]; z < r.bounds[3]; ++z) {
      if (!walkable(x, z)) continue;
      // Measured from t, the tile coordinates of the room's position, so that the turn and shift
      // below land on the tile's centre in the scene.
      const vec3 local{(float(x - r.bounds[0]) + 0.5f) * g.spacing - t[0],
                       float(g.floorAt(x, z)) * g.scale - r.minHeight,
                       (float(z - r.bounds[1]) + 0.5f) * g.spacing - t[2]};
      return add(quarterTurn(e.rotation, local), e.position);
    }
  }
  return {};
}

void missionScene::floor(vec3& floorOut, vec3& normalOut, const vec3& p) const {
  const placedRoom* room = roomAt(p);
  if (!room) {
    floorOut = {p[0], 0, p[2]};
    return;
  }
  const dungeonRoom& t = *room->roomTemplate;
  const vec3 tp = room->templatePoint(p);
  // Stands in for a room without a primary surface: height 0 in the template frame with an upright
  // normal.
  sceneHit candidate{{tp[0], 0, tp[2]}, {0, 1, 0}, 0, false};
  if (room->surface && room->surface->primary) candidate = room->surface->primary->floor(1.0f, tp);
  floorOut = room->globalPoint(candidate.point);
  normalOut = quarterTurn(room->rotation - t.rotation, candidate.normal);
  const dungeonTilemap& g = ground();
  const vec3 t2 = room->tilePoint(g.spacing, p);
  // The tilemap covers the whole library, so the room's low bounds are added to reach its own
  // tiles.
  const auto [h, n] = g.floor(float(t.bounds[0]) * g.spacing + t2[0], 0, float(t.bounds[1]) * g.spacing + t2[2]);
  const float groundY = h - t.minHeight + room->position[1];
  // The higher of the surface floor and the tilemap ground wins. The ground normal comes from the
  // unrotated tile frame and therefore takes the room's full rotation.
  if (groundY > floorOut[1]) {
    floorOut = {p[0], groundY, p[2]};
    normalOut = quarterTurn(room->rotation, n);
  }
  floorOut[1] = std::max(0.001f, std::min(floorOut[1], 1999.9f));
}

sceneHit missionScene::line(const vec3& a, const vec3& b) const {
  const placedRoom* room = roomAt(a);
  // The end's room is tried only when the start lies in none, and no other room is tested along
  // the way.
  if (!room) room = roomAt(b);
  if (!room) return {};
  if (room->surface) {
    const sceneHit h = room->surface->line(room->templatePoint(a), room->templatePoint(b));
    if (h.hit) return toScene(*room, h);
  }
  // The floor plane under the start.
  vec3 fp{}, fn{};
  floor(fp, fn, a);
  const vec3 d = sub(b, a);
  const double den = double(fn[0]) * d[0] + double(fn[1]) * d[1] + double(fn[2]) * d[2];
  // Zero when the line runs parallel to the floor, and also when the start is outside every room,
  // because floor then leaves fn at zero.
  if (den == 0) return {};
  const vec3 toPlane = sub(fp, a);
  // The fraction of the way to the plane: from height 3 to −1 over a level floor at 1, it is −2 ÷
  // −4 = 0.5.
  const float f = float((double(fn[0]) * toPlane[0] + double(fn[1]) * toPlane[1] + double(fn[2]) * toPlane[2]) / den);
  if (!(f >= 0 && f < 1)) return {};
  return {{a[0] + d[0] * f, a[1] + d[1] * f, a[2] + d[2] * f}, fn, f, true};
}

sceneHit missionScene::sphere(float radius, const vec3& centre) const {
  const placedRoom* room = roomAt(centre);
  if (!room || !room->surface) return {};
  const sceneHit h = room->surface->sphere(radius, room->templatePoint(centre));
  return h.hit ? toScene(*room, h) : h;
}

result<missionScene> sceneGeometry::missionScene(const missionLayout& layout) {
  if (error e = layout.validate()) return fail(e);
  // Surface ids are library × 65536 + room, so a larger library number would wrap in 32 bits and
  // name another library's surface.
  if (layout.library >= 65536) return fail(error("dungeon library identity exceeds surface namespace"));
  auto read = readDungeonLibrary(database, layout.library);
  if (!read) return fail(read.error());
  auto library = std::make_shared<dungeonLibrary>(std::move(*read));
  // Only the stored maximum (65,535 tenths) reaches this: it means no height.
  for (float& h : library->ground.tilesetHeights) {
    if (h >= 6553.5f) h = 0;
  }
  const float spacing = library->ground.spacing;
  // Storeys are counted from the lowest one used: floors −1, 0 and 2 are raised by 0, 1 and 3
  // floor heights.
  int minFloor = layout.rooms.front().floor;
  for (const auto& r : layout.rooms) minFloor = std::min<int>(minFloor, r.floor);

  // Qualified because the member function of the same name hides the type here.
  qv::missionScene scene;
  scene.rooms.reserve(layout.rooms.size());
  for (std::size_t j = 0; j < layout.rooms.size(); ++j) {
    const missionRoom& lr = layout.rooms[j];
    const std::uint16_t u = lr.templateIndex;
    if (u >= library->rooms.size()) return fail(errorf("unknown dungeon room {}", u));
    placedRoom room;
    room.roomTemplate = &library->rooms[u];
    room.rotation = lr.rotation;
    const dungeonRoom& t = *room.roomTemplate;
    if (t.water) return fail(errorf("dungeon room {} requires liquid physics", u));
    const std::uint16_t spanX = room.spanX(), spanZ = room.spanZ();
    if (spanX % 5 != 0 || spanZ % 5 != 0) return fail(error("dungeon room dimensions are not multiples of five"));
    const bool odd = room.rotation % 2 == 1;
    const float footX = float(odd ? spanZ : spanX) * spacing, footZ = float(odd ? spanX : spanZ) * spacing;
    // Rows count from the far edge, so z is flipped: depth 4, row 1 and a footprint of 10 start at
    // 40 − 10 − 10 = 20.
    const float zStart = float(layout.depth) * 10 - float(lr.z) * 10 - footZ;
    const float xStart = float(lr.x) * 10;
    // Two edges are enough: lr.x and lr.z are unsigned, so the other two cannot be crossed.
    if (zStart < 0 || xStart + footX > float(layout.width) * 10) {
      return fail(errorf("dungeon room {} lies outside building", j));
    }
    // Turning about the origin leaves part of the footprint at negative coordinates, and the
    // switch shifts it back to start at 0. With spans 5 by 10, spacing 2 and rotation 1, (6, 0,
    // 10) turns to (10, 0, −6), and adding 10 to z gives (10, 0, 4).
    vec3 offset = quarterTurn(room.rotation, {middleOffset(spanX, spacing), 0, middleOffset(spanZ, spacing)});
    switch (room.rotation) {
      case 1:
        offset[2] += float(spanX) * spacing;
        break;
      case 2:
        offset[0] += float(spanX) * spacing;
        offset[2] += float(spanZ) * spacing;
        break;
      case 3:
        offset[0] += float(spanZ) * spacing;
        break;
      default:
        break;
    }
    room.position = {xStart + offset[0], float(int(lr.floor) - minFloor) * float(layout.floorHeight) + t.position[1],
                     zStart + offset[2]};
    auto s = surface(layout.library * 65536 + u);
    if (!s) return fail(s.error());
    if (!*s) return fail(errorf("missing dungeon room surface {}", u));
    room.surface = *s;
    scene.rooms.push_back(room);
  }
  // Only the pointer moves, so the template addresses held by the rooms stay valid for as long as
  // the scene owns the library.
  scene.library = std::move(library);
  return scene;
}

}  // namespace qv
