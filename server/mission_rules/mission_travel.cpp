// The way into and out of a mission world: the exterior entrance, opened by
// a carried key, and the scene's exit.
#include "mission_rules/mission_travel.hpp"

#include "database/mission_rows.hpp"
#include "geometry/scene_geometry.hpp"
#include "missions/accepted_mission.hpp"
#include "mission_rules/mission_world.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "world/character_record.hpp"

#include <cmath>
#include <numbers>
#include <set>

namespace qv {

namespace {

// Compared with the sum of squares, which spares the square root.
constexpr float missionReachSquared = 4;  // below 2 m across
constexpr float missionReachHeight = 8;   // below 8 m up or down
// Longer than the 2 m reach, so a player set down this far along a level facing stands outside the
// reach of the door just used and is not sent straight back.
constexpr float missionStepOut = 2.5f;

// Distance across ignores height, which has its own limit, and both limits are exclusive: offsets
// of 1 and 1.5 give 3.25 and are within reach, while 2 and 0 give exactly 4 and are not.
bool withinMissionReach(const vec3& a, const vec3& b) {
  const float dx = a[0] - b[0], dz = a[2] - b[2];
  return dx * dx + dz * dz < missionReachSquared && std::fabs(a[1] - b[1]) < missionReachHeight;
}

// A character following a target counts as moving even while its own movement state is still. One
// without movement state and without a target is at rest.
bool atRest(const character& c) {
  if (c.followTarget != 0) return false;
  if (!c.movement) return true;
  const playerMovement& m = *c.movement;
  return m.velocity == vec3{} && m.forward == 0 && m.strafe == 0 && m.turn == 0 && m.vertical == 0 && !m.falling &&
         m.verticalVelocity == 0;
}

}  // namespace

// The step is taken in x and z only; the height stays that of the statel.
result<statelPlace> missionExitPlace(const sceneGeometry& geometry, std::uint32_t playfield, std::uint32_t entrance) {
  auto place = missionEntrance(geometry.database, playfield, entrance);
  if (!place) return fail(place.error());
  const vec3 forward = bodyAxes(place->rotation).first;
  return statelPlace{.position = {place->position[0] + forward[0] * missionStepOut, place->position[1],
                                  place->position[2] + forward[2] * missionStepOut},
                     .rotation = place->rotation};
}

// Starts from the character's full current data and replaces only the place, so everything else is
// carried over. The return door is cleared along with it.
result<userData> missionReturn(server& zone, const character& c, const acceptedMission& mission) {
  const MissionTemplate& d = mission.offer.definition;
  if (!zone.geometry) return fail(error("the world has no scene geometry"));
  auto place = missionExitPlace(*zone.geometry, d.Playfield, d.Entrance);
  if (!place) return fail(place.error());
  userData u = userDataOf(*zone.statTables, c);
  u.Playfield = d.Playfield;
  u.Rotation = place->rotation;
  u.Position = place->position;
  u.ReturnDoor.reset();
  return u;
}

// Tries the way out first and looks for an entrance only when the character's playfield is no
// mission world. An empty answer means that nothing happens, while an error means that a look-up
// or a scene failed.
result<std::optional<userData>> missionDestination(server& zone, const character& c, const worldClient& client) {
  const std::optional<userData> none;
  const auto registered = zone.clients.find(client.id);
  // The client must be the very object registered under its id; a connection that has since been
  // replaced by another with the same id gets no destination.
  if (!client.target || registered == zone.clients.end() || registered->second.get() != &client || !client.ready ||
      client.loading || c.health == 0 || client.trade || client.shop || client.bank || client.equipment)
    return none;
  // Tested before the mission look-ups, which may wait on the world directory, so a player
  // standing still never causes that wait.
  if (atRest(c)) return none;

  auto inside = worldMission(zone, c.playfield);
  if (!inside) return fail(inside.error());
  if (*inside) {
    auto scene = missionWorldScene(zone, **inside);
    if (!scene) return fail(scene.error());
    if (!*scene || !withinMissionReach(c.position, (*scene)->exitPosition)) return none;
    auto back = missionReturn(zone, c, **inside);
    if (!back) return fail(back.error());
    return std::optional(std::move(*back));
  }

  auto nearby = missionsOutside(zone, c.playfield);
  if (!nearby) return fail(nearby.error());
  const wallTime now = zone.clock->wallNow();
  std::vector<std::shared_ptr<acceptedMission>> candidates;
  for (const auto& m : *nearby) {
    if (m && !m->completed && exteriorPlayfield(*m) == c.playfield && now < m->expiresAt &&
        withinMissionReach(c.position, m->offer.definition.Position))
      candidates.push_back(m);
  }
  // The carried keys are read from the database only when a running mission's entrance is near,
  // which keeps that query away from ordinary movement.
  if (candidates.empty()) return none;

  if (!zone.db) return fail(databaseClosed());
  auto carried = carriedMissionKeys(*zone.db, c.id);
  if (!carried) return fail(carried.error());
  std::shared_ptr<acceptedMission> selected;
  for (const std::uint32_t id : *carried) {
    for (const auto& m : candidates) {
      if (m->id != id) continue;
      // Two keys of the same mission are fine, but keys of two different nearby missions leave the
      // choice open, so neither is entered. With candidates 7 and 9, carrying 7 and 7 selects 7,
      // and carrying 7 and 9 selects none.
      if (selected && selected->id != id) return none;
      selected = m;
    }
  }
  if (!selected) return none;

  const MissionTemplate& d = selected->offer.definition;
  if (!zone.geometry) return fail(error("the world has no scene geometry"));
  auto entrance = missionEntrance(zone.geometry->database, d.Playfield, d.Entrance);
  if (!entrance) return fail(entrance.error());
  // The first filter used the position written in the mission's definition; this one uses the
  // statel in the game data. The player has to be within reach of both.
  if (!withinMissionReach(c.position, entrance->position)) return none;

  auto scene = missionWorldScene(zone, *selected);
  if (!scene) return fail(scene.error());
  const missionScene& world = **scene;
  userData u = userDataOf(*zone.statTables, c);
  u.Playfield = selected->world;
  // The player faces opposite to the exit direction, two quarter turns on. The double modulo keeps
  // the result in 0 to 3 even for a negative direction. Each quarter turn adds π/4 because a
  // quaternion holds the half angle: direction 3 gives 5 % 4 = 1, a half angle of π/4, and y and w
  // of about 0.707.
  const double half = (((world.exitDirection + 2) % 4 + 4) % 4) * (std::numbers::pi / 4);
  u.Rotation = {0, static_cast<float>(std::sin(half)), 0, static_cast<float>(std::cos(half))};
  const vec3 forward = bodyAxes(u.Rotation).first;
  vec3 at{world.exitPosition[0] + forward[0] * missionStepOut, world.exitPosition[1],
          world.exitPosition[2] + forward[2] * missionStepOut};
  vec3 ground{}, normal{};
  world.floor(ground, normal, vec3{at[0], at[1] + 1, at[2]});
  at[1] = ground[1] + 0.01f;
  // The step inward must end in the scene's entrance room. Without this test a layout whose exit
  // faces the wrong way would put the player into another room or outside them all.
  if (world.roomAt(at) == nullptr || !world.entrance || world.roomAt(at) != &world.rooms[*world.entrance])
    return fail(error("mission entrance does not lead into its exterior room"));
  u.Position = at;
  return std::optional(std::move(u));
}

}  // namespace qv
