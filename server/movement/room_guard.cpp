// The guard that keeps a character inside a dungeon's rooms: a position in
// no room, or in a room not linked to the last accepted one, is replaced.
// Outdoors the playfield's box veto applies instead.
#include "geometry/scene_geometry.hpp"
#include "movement/collision.hpp"
#include "movement/integration.hpp"
#include "movement/surface.hpp"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// Replaces a NaN or infinite coordinate in vetoPosition; the clamps that follow turn it into the
// upper bound.
constexpr float farAway = 1'000'000'000;

// Keeps a coordinate 0.01 away from whole units.
float offGridLine(float v) {
  // 12.004 becomes 12.01 and 12.995 becomes 12.99. NaN and infinity fail both comparisons and come
  // back unchanged.
  const double b = std::floor(double(v));
  if (double(v) < b + double(0.01f)) return static_cast<float>(b + double(0.01f));
  if (double(v) > b + double(0.99f)) return static_cast<float>(b + double(0.99f));
  return v;
}

float clampTo(float v, float low, float high) { return std::max(low, std::min(v, high)); }

std::optional<std::size_t> roomIndex(const missionScene& scene, const vec3& p) {
  // roomAt has to return a pointer into scene.rooms, or the subtraction below gives no valid
  // index.
  const placedRoom* room = scene.roomAt(p);
  if (!room) return std::nullopt;
  return std::size_t(room - scene.rooms.data());
}

bool linked(const missionScene& scene, std::size_t a, std::size_t b) {
  // A link counts in both directions: {2, 5} also joins 5 to 2. Staying in the same room is the
  // caller's own test.
  return std::ranges::any_of(scene.links, [a, b](const roomLink& l) {
    return (l.rooms[0] == a && l.rooms[1] == b) || (l.rooms[0] == b && l.rooms[1] == a);
  });
}

}  // namespace

bool vetoPosition(const movementTables& t, character& c, vec3& position, const vec3* previous) {
  if (!c.geometry) return false;
  const std::shared_ptr<const missionScene> scene = c.geometry->dungeon(c.playfield);
  if (!scene) {
    const auto field = c.geometry->playfields.find(c.playfield);
    return field != c.geometry->playfields.end() && veto(field->second, position, previous);
  }
  // These corrections reach the caller's position even when the room is then accepted and the
  // result is false.
  position[0] = offGridLine(position[0]);
  position[2] = offGridLine(position[2]);
  for (float& v : position) {
    if (!std::isfinite(v)) v = farAway;
  }
  position[0] = clampTo(position[0], 0.1f, 7999.9f);
  position[2] = clampTo(position[2], 0.1f, 7999.9f);
  position[1] = clampTo(position[1], 0.01f, 1999.9f);

  // A new dungeon starts without an accepted room, so the first room found there is taken without
  // a link.
  if (!c.roomState || c.roomState->scene != scene) {
    playerRoomState fresh;
    fresh.scene = scene;
    c.roomState = box<playerRoomState>::of(std::move(fresh));
  }
  playerRoomState& state = *c.roomState;
  const auto room = roomIndex(*scene, position);
  // With room 2 accepted and a link {2, 5}, a position in 5 passes and one in an unlinked 7 does
  // not. The accepted room advances only here; a replacement position is not recorded.
  if (room && (!state.room || *state.room == *room || linked(*scene, *state.room, *room))) {
    state.room = room;
    state.position = position;
    return false;
  }

  if (!state.room) {
    position = scene->safePosition();
  } else if (previous) {
    position = *previous;
    // The previous position only has to lie in some room; its link to the accepted one is not
    // checked.
    if (!scene->roomAt(position)) position = scene->safePosition();
  } else {
    // Back off a little from the last accepted position, away from where
    // the character tried to go.
    vec3 d{state.position[0] - position[0], state.position[1] - position[1], state.position[2] - position[2]};
    const float r = collisionBody(t, c).radius;
    if (d[0] == 0 && d[1] == 0 && d[2] == 0) {
      const vec3 facing = bodyAxes(c.rotation).first;
      for (int i = 0; i < 3; ++i) d[i] = -facing[i] * r / 2;
    } else {
      const double length = std::sqrt(double(d[0]) * d[0] + double(d[1]) * d[1] + double(d[2]) * d[2]);
      for (float& x : d) x = static_cast<float>(x / length);
    }
    // With radius 0.5, a unit direction along x shifts by 0.1 * 0.25 = 0.025. The opposite side is
    // tried next, the scene's safe position last.
    d = {0.1f * d[0], 0, 0.1f * d[2]};
    const vec3 behind{state.position[0] + d[0] * r / 2, state.position[1], state.position[2] + d[2] * r / 2};
    position = behind;
    if (!scene->roomAt(position)) {
      position = {state.position[0] - d[0] * r / 2, state.position[1], state.position[2] - d[2] * r / 2};
      if (!scene->roomAt(position)) position = scene->safePosition();
    }
  }
  return true;
}

}  // namespace qv
