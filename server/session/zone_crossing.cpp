/*
 * Finds out when a player's position leads out of its playfield and sends the player to the
 * matching place. A mission's exit is asked first, then a fixed passage, then the nearest door and
 * last the walls; the first to give a place wins. The client's enteredDoor is shared by the door,
 * wall and Arrival Hall steps and keeps a refusal from repeating while the player stays put. The
 * periodic pass tests moved copies of the characters, gathers the results and applies them once it
 * has gone through the clients.
 */
#include "session/zone_crossing.hpp"

#include "geometry/terrain.hpp"
#include "item_rules/equipment_rules.hpp"
#include "items/requirements.hpp"
#include "mission_rules/mission_travel.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "session/arrival_hall.hpp"
#include "session/doors.hpp"
#include "session/replacement.hpp"
#include "gamedata/zone_links.hpp"
#include "chat_rules/chat_presence.hpp"
#include "chat_rules/vicinity.hpp"
#include "task/log.hpp"
#include "world/character_record.hpp"
#include "world/character_stats.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace qv {

namespace {

// The fixed passage from playfield 152 to 800, for later-layout clients with
// enough Computer Literacy.
constexpr std::uint32_t passagePlayfield = 152;
constexpr vec3 passagePoint{242.31323f, 4.199992f, 199.41223f};
constexpr std::uint32_t passageDestination = 800;
constexpr vec3 passageArrival{620.773f, 67.30926f, 720.8844f};
constexpr quaternion passageRotation{0, 0.61582947f, 0, 0.78787947f};
constexpr std::uint32_t computerLiteracySkill = 161;
constexpr std::array<std::int32_t, 6> computerLiteracyWeights{0, 0, 0, 100, 0, 0};

// A door takes a player within 2 units horizontally and 8 vertically.
constexpr float doorReachSquared = 4;
constexpr float doorHeightReach = 8;
// An arrival door takes only players near its plane.
constexpr float doorPlaneReach = 0.8f;
// Farther out than a door's reach: 2.5 squared is 6.25, above doorReachSquared, so a player set
// down before an upright door is not taken by it at once.
constexpr float doorArrivalDistance = 2.5f;
constexpr float wallReachSquared = 4;
constexpr float wallArrivalOffset = 8;
constexpr float groundClearance = 0.5f;

// The door's forward direction: the z axis turned by the unit quaternion. No rotation gives (0, 0,
// 1), and a quarter turn about y gives (1, 0, 0).
vec3 facing(const quaternion& q) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  return {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)};
}

std::string_view linkSetOf(const worldClient& client) { return client.target ? targetLinkSet : originalLinkSet; }

// Takes the character's current user data and replaces only the place and the return door. Passing
// no return door clears the one the character had.
userData placed(const server& zone, const character& c, std::uint32_t playfield, vec3 position, quaternion rotation,
                std::optional<doorOrigin> returnDoor) {
  userData u = userDataOf(*zone.statTables, c);
  u.Playfield = playfield;
  u.Position = position;
  u.Rotation = rotation;
  u.ReturnDoor = returnDoor;
  return u;
}

// Even-odd rule over the polygon's edges in x and z.
bool insidePolygon(const std::vector<vec3>& polygon, float x, float z) {
  bool inside = false;
  for (std::size_t i = 0, j = polygon.size() - 1; i < polygon.size(); j = i++) {
    const vec3& a = polygon[i];
    const vec3& b = polygon[j];
    // Only edges with ends on different sides of z count, which also keeps the division below from
    // meeting a zero height. In a square from 0 to 10, the point (5, 5) meets edges at x 0 and 10;
    // only the second lies beyond it, so one flip leaves it inside.
    if ((a[2] > z) != (b[2] > z)) {
      const float at = (b[0] - a[0]) * (z - a[2]) / (b[2] - a[2]) + a[0];
      if (x < at) inside = !inside;
    }
  }
  return inside;
}

// An empty answer has two meanings, told apart by continueWalls: true lets the caller try the
// walls, false means a near door has settled that the player stays.
std::optional<userData> doorDestination(server& zone, const character& c, worldClient& client, bool& continueWalls) {
  const zoneLinkTable& table = *zone.zoneLinks;
  const std::string_view set = linkSetOf(client);
  const zoneLinks& links = linksOf(table, set, c.playfield);
  const zoneDoor* door = nullptr;
  // Starting at the reach makes the strict comparison below serve both as the limit and as the
  // choice of the nearest door.
  float best = doorReachSquared;
  for (const zoneDoor& d : links.Doors) {
    if (d.Destination == 0 && !d.Return) continue;
    const float dx = c.position[0] - d.Position[0];
    const float dz = c.position[2] - d.Position[2];
    const float distance = dx * dx + dz * dz;
    if (distance < best && std::fabs(c.position[1] - d.Position[1]) < doorHeightReach) {
      best = distance;
      door = &d;
    }
  }
  continueWalls = true;
  if (!door) return std::nullopt;
  if (door->Arrival) {
    const vec3 f = facing(door->Rotation);
    // Signed distance from the door's plane along its facing. A player beside the door but 0.8 or
    // more in front of or behind it is not taken yet.
    const float plane = (c.position[0] - door->Position[0]) * f[0] + (c.position[1] - door->Position[1]) * f[1] +
                        (c.position[2] - door->Position[2]) * f[2];
    if (std::fabs(plane) >= doorPlaneReach) {
      // Forgotten here so that stepping up to the plane counts as a new approach.
      client.enteredDoor = {};
      continueWalls = false;
      return std::nullopt;
    }
  }
  const doorOrigin origin{c.playfield, door->ID};
  // Compared before enteredDoor is overwritten; the other order would make it false at every door.
  const bool firstApproach = origin != client.enteredDoor;
  client.enteredDoor = origin;
  if (!requirementsMet(door->Requirements, statTestOf(*zone.statTables, c))) {
    if (firstApproach && !door->RefusalMessage.empty()) client.doorMessages.push_back(door->RefusalMessage);
    continueWalls = false;
    return std::nullopt;
  }
  if (door->Arrival) {
    continueWalls = false;
    return placed(zone, c, door->Destination, door->Arrival->Position, door->Arrival->Rotation, std::nullopt);
  }
  std::uint32_t playfield = door->Destination;
  std::uint32_t target = door->DestinationDoor;
  // A return door leads back to the door the character came in by; without a stored one it uses
  // its own destination.
  if (door->Return && c.returnDoor) {
    playfield = c.returnDoor->playfield;
    target = c.returnDoor->door;
  }
  for (const zoneDoor& d : linksOf(table, set, playfield).Doors) {
    if (d.ID != target) continue;
    const vec3 f = facing(d.Rotation);
    const vec3 at{d.Position[0] + doorArrivalDistance * f[0], d.Position[1],
                  d.Position[2] + doorArrivalDistance * f[2]};
    continueWalls = false;
    // An ordinary door records itself as the way back, while a return door clears the record once
    // it has been used.
    return placed(zone, c, playfield, at, d.Rotation, door->Return ? std::nullopt : std::optional(origin));
  }
  // The target door is not in the link set; continueWalls is still true, so the walls get their
  // turn.
  return std::nullopt;
}

std::optional<userData> wallDestination(server& zone, const character& c, worldClient& client) {
  // No near door has settled the matter, so the last one is forgotten and its refusal can be told
  // again on the next approach.
  client.enteredDoor = {};
  const zoneLinks& links = linksOf(*zone.zoneLinks, linkSetOf(client), c.playfield);
  const float x = c.position[0], z = c.position[2];
  for (const zoneWall& wall : links.Walls) {
    bool inside = false;
    for (const zonePortal& portal : links.Portals) {
      // Standing in a portal with the wall's destination and index counts as crossing, however far
      // the wall itself is.
      if (portal.Destination == wall.Destination && portal.DestinationIndex == wall.DestinationIndex &&
          insidePolygon(portal.Polygon, x, z)) {
        inside = true;
        break;
      }
    }
    const float dx = wall.End[0] - wall.Start[0];
    const float dz = wall.End[2] - wall.Start[2];
    const float length = dx * dx + dz * dz;
    if (length == 0) continue;
    // The player's place along the wall, 0 at its start and 1 at its end. For a wall from (0, 0)
    // to (10, 0) in x and z, a player at (3, 1) gets 30 / 100 = 0.3 and is 1 unit away, within
    // reach.
    float t = ((z - wall.Start[2]) * dz + (x - wall.Start[0]) * dx) / length;
    if (!inside && (t < 0 || t > 1)) continue;
    // Matters only inside a portal, where the player may be past either end of the wall.
    t = std::clamp(t, 0.0f, 1.0f);
    if (!inside) {
      const float ox = x - (wall.Start[0] + t * dx);
      const float oz = z - (wall.Start[2] + t * dz);
      if (ox * ox + oz * oz > wallReachSquared) continue;
    }
    vec3 at{};
    // The same fraction is used on the arrival line, so 0.3 along this wall comes out 0.3 along
    // the other.
    for (int i = 0; i < 3; ++i) at[i] = wall.ArrivalStart[i] + t * (wall.ArrivalEnd[i] - wall.ArrivalStart[i]);
    const float ax = wall.ArrivalEnd[0] - wall.ArrivalStart[0];
    const float az = wall.ArrivalEnd[2] - wall.ArrivalStart[2];
    const float across = std::sqrt(ax * ax + az * az);
    if (across == 0) continue;
    // Moves the arrival 8 units at right angles to the line. The order of its ends picks the side:
    // a line running toward positive x shifts the player toward positive z.
    at[0] -= wallArrivalOffset * az / across;
    at[2] += wallArrivalOffset * ax / across;
    const bool flying = flyingState(c);
    if (flying) at[1] = c.position[1];
    if (zone.terrain) {
      if (const auto ground = zone.terrain->find(wall.Destination); ground != zone.terrain->end()) {
        if (const auto height = ground->second.elevation(at[0], at[2])) {
          // Walkers are put half a unit above the ground; flyers keep their height unless that
          // would be lower.
          if (!flying || at[1] < *height + groundClearance) at[1] = *height + groundClearance;
        }
      }
    }
    return placed(zone, c, wall.Destination, at, c.rotation, std::nullopt);
  }
  return std::nullopt;
}

}  // namespace

result<std::optional<userData>> zoneDestination(server& zone, character& c, worldClient& client) {
  auto mission = missionDestination(zone, c, client);
  // An error or a place found by the mission step ends the search here.
  if (!mission || *mission) return mission;

  if (client.target && c.playfield == passagePlayfield) {
    const float dx = c.position[0] - passagePoint[0], dy = c.position[1] - passagePoint[1],
                dz = c.position[2] - passagePoint[2];
    const std::int32_t literacy =
        effectiveSkill(*zone.statTables, c, computerLiteracySkill,
                       baseStats(*zone.statTables, c).TradeRepair.ComputerLiteracy, computerLiteracyWeights);
    // The skill must exceed 90, so exactly 90 is refused. Unlike at doors, height counts in the
    // 2-unit reach.
    if (literacy > 90 && dx * dx + dy * dy + dz * dz <= doorReachSquared) {
      return std::optional(placed(zone, c, passageDestination, passageArrival, passageRotation, std::nullopt));
    }
  }
  if (!zone.zoneLinks) return std::optional<userData>();
  bool continueWalls = true;
  if (auto door = doorDestination(zone, c, client, continueWalls)) return std::optional(std::move(*door));
  if (!continueWalls) return std::optional<userData>();
  return wallDestination(zone, c, client);
}

void advanceZoneCrossings(server& zone, wallTime now) {
  combatOutbox outbox;
  advanceCityDoors(zone, now, outbox);
  const movementTables tables = movementTablesOf(zone);
  // Both lists are filled in the loop and worked off after it, so no player is moved while
  // zone.clients is being walked.
  std::vector<std::pair<std::shared_ptr<worldClient>, std::uint16_t>> hallExits;
  std::vector<userData> destinations;
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->ready || client->loading) continue;
    if (!client->doorMessages.empty()) {
      auto runtime = chat(zone);
      if (!runtime) {
        logf("Door message: {}", runtime.error());
      } else {
        // The exchange empties the queue as it sends. When the chat runtime is unavailable this is
        // not reached, and the messages wait for the next pass.
        chatSystemMessages(*runtime, id, std::exchange(client->doorMessages, {}));
      }
    }
    const auto found = zone.characters.find(id);
    if (found == zone.characters.end() || !found->second || found->second->health == 0) continue;
    const character& live = *found->second;
    if (live.playfield == arrivalHallPlayfield) {
      character predicted = live;
      // Works on a copy, so the live character's movement is not advanced by this test. A
      // follower's position is used as it stands.
      if (predicted.followTarget == 0 && predicted.movement) advanceMovement(tables, predicted, now);
      const auto exit = arrivalHallExit(predicted.position);
      if (!exit) {
        client->enteredDoor = {};
        continue;
      }
      const doorOrigin entered{arrivalHallPlayfield, static_cast<std::uint32_t>(*exit) + 1};
      // An exit is tried once per entry; the player must step out of the exits or reach another
      // one before the next try.
      if (client->enteredDoor == entered) continue;
      client->enteredDoor = entered;
      hallExits.emplace_back(client, *exit);
      continue;
    }
    // Players standing still are skipped, so a door or wall is tested only while someone moves or
    // follows.
    if (!live.movement || (live.followTarget == 0 && idleMovement(live, *live.movement))) continue;
    character predicted = live;
    if (predicted.followTarget == 0) advanceMovement(tables, predicted, now);
    // The character is a copy but the client is the real one, so enteredDoor and new door messages
    // last beyond this pass.
    auto destination = zoneDestination(zone, predicted, *client);
    if (!destination) {
      logf("Automatic mission zoning: {}", destination.error());
    } else if (*destination) {
      destinations.push_back(std::move(**destination));
    }
  }
  sendCombatUpdates(zone, outbox);
  for (const auto& [client, side] : hallExits) {
    auto text = leaveArrivalHall(zone, client, 0, side);
    if (!text) {
      logf("Arrival Hall exit: {}", text.error());
    } else if (!text->empty()) {
      // Queued rather than sent: the next pass delivers it with the door refusals.
      client->doorMessages.push_back(std::move(*text));
    }
  }
  for (const userData& destination : destinations) {
    // A failed move is logged and the remaining players are still moved.
    if (error err = updateUser(zone, destination)) logf("Automatic zoning: {}", err);
  }
}

}  // namespace qv
