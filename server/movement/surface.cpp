/*
 * Fits a moving character to the collision world and keeps its fall, flight and rotation
 * consistent with the result. alignSurface is the centre: it corrects a copy of the position in
 * passes, calls land or starts a fall according to the floor found, then stores the position and
 * calls orientMovement. jump only gives upward speed and marks the fall, which a later landing
 * ends. The functions share the character's playerMovement, where falling, jumpHeight, velocity
 * and orientation carry the state from one call to the next.
 */
#include "movement/surface.hpp"

#include "geometry/scene_geometry.hpp"
#include "movement/collision.hpp"
#include "movement/integration.hpp"
#include "world/character_stats.hpp"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

constexpr int alignmentPasses = 5;
constexpr float largestRadius = 0.5f;
constexpr float stepHeight = 0.5f;
// The gap left between the sphere's bottom and the floor; the 0.011 tolerance in alignSurface must
// stay above it.
constexpr float standingHeight = 0.01f;
constexpr float deepWaterDepth = 1.19f;
constexpr float jumpProbe = 100;

constexpr vec3 up{0, 1, 0};

bool isNullVector(const vec3& v) { return v[0] == 0 && v[1] == 0 && v[2] == 0; }
vec3 plus(const vec3& a, const vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
vec3 minus(const vec3& a, const vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
vec3 times(const vec3& a, float k) { return {a[0] * k, a[1] * k, a[2] * k}; }
double wideDot(const vec3& a, const vec3& b) { return double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2]; }

// The direction of v, or `fallback` when v has none.
vec3 directionOr(const vec3& v, const vec3& fallback) {
  const vec3 d = collisionDirection(v);
  return isNullVector(d) ? fallback : d;
}

const terrain* terrainOf(const sceneGeometry& g, std::uint32_t playfield) {
  if (!g.terrain) return nullptr;
  const auto it = g.terrain->find(playfield);
  return it == g.terrain->end() ? nullptr : &it->second;
}

// The rotation whose columns are the axes r, u and f.
quaternion rotationOf(const vec3& r, const vec3& u, const vec3& f) {
  const float m[3][3] = {{r[0], u[0], f[0]}, {r[1], u[1], f[1]}, {r[2], u[2], f[2]}};
  // For a rotation (x, y, z, w) this is 4w times the quaternion, so normalising is enough: the
  // identity gives {0, 0, 0, 4}, then {0, 0, 0, 1}. Near a half turn w approaches 0 and the
  // direction is lost, hence the length test.
  quaternion q{m[2][1] - m[1][2], m[0][2] - m[2][0], m[1][0] - m[0][1], 1 + m[0][0] + m[1][1] + m[2][2]};
  const double lengthSquared = double(q[0]) * q[0] + double(q[1]) * q[1] + double(q[2]) * q[2] + double(q[3]) * q[3];
  if (lengthSquared > 0.01) {
    const double length = std::sqrt(lengthSquared);
    for (float& x : q) x = static_cast<float>(x / length);
    return q;
  }
  const float trace = m[0][0] + m[1][1] + m[2][2];
  if (trace >= 0) {
    const float s = std::sqrt(1 + trace);
    const float k = 0.5f / s;
    return {(m[2][1] - m[1][2]) * k, (m[0][2] - m[2][0]) * k, (m[1][0] - m[0][1]) * k, 0.5f * s};
  }
  // Starting from the largest diagonal element keeps the square root away from zero. A half turn
  // about y has the diagonal (-1, 1, -1), so i = 1, s = 2 and the result is {0, 1, 0, 0}.
  int i = 0;
  if (m[1][1] > m[i][i]) i = 1;
  if (m[2][2] > m[i][i]) i = 2;
  const int j = (i + 1) % 3, k = (i + 2) % 3;
  const float s = std::sqrt(1 + m[i][i] - m[j][j] - m[k][k]);
  const float h = 0.5f / s;
  quaternion out{};
  out[i] = 0.5f * s;
  out[j] = (m[i][j] + m[j][i]) * h;
  out[k] = (m[i][k] + m[k][i]) * h;
  out[3] = (m[k][j] - m[j][k]) * h;
  return out;
}

}  // namespace

// False without geometry, so callers may dereference c.geometry once this holds.
bool physicalPlayfield(const character& c) { return c.geometry && c.geometry->physical(c.playfield); }

void alignSurface(const movementTables& t, character& c, bool placed, vec3 origin) {
  playerMovement& m = movementOf(c);
  m.normal = up;
  if (!physicalPlayfield(c)) {
    // Without a collision world a fall ends where the character is.
    if (m.falling) land(t, c, c.position[1]);
    return;
  }
  sceneGeometry& g = *c.geometry;
  const std::uint32_t field = c.playfield;
  const terrain* ground = terrainOf(g, field);
  const collisionSphere body = collisionBody(t, c);
  vec3 o = body.offset;
  float r = std::fabs(body.radius);
  if (r > largestRadius) {
    // The offset shrinks in the same ratio as the radius: radius 0.8 with offset height 0.8
    // becomes 0.5 and 0.5.
    for (float& x : o) x = x / (2 * r);
    r = largestRadius;
  }

  vec3 p = c.position;
  vec3 f = p;
  bool changed = false;
  // A further pass runs only if this one replaced or pushed the position, since the correction may
  // cause a new contact.
  for (int pass = 0; pass < alignmentPasses; ++pass) {
    const float h = p[1];
    bool again = vetoPosition(t, c, p, &origin);
    // The height is compared too, because vetoPosition can clamp it and still return false.
    if (m.falling && (p[1] != h || again)) {
      f = {};
      g.floor(field, ground, f, m.normal, {p[0], p[1] + 1.2f * r, p[2]});
      m.verticalVelocity = 0;
      p[1] = f[1] + standingHeight;
    }
    vec3 centre = plus(p, o);
    const vec3 originCentre = plus(origin, o);

    // A long step is traced, so that it cannot pass through a thin wall.
    const double reach = 0.9 * double(r);
    // With radius 0.5, steps of 0.45 or more are traced. A placed position has no step to trace.
    if (!placed && wideDot(minus(origin, p), minus(origin, p)) >= reach * reach) {
      const sceneHit hit = g.line(field, ground, true, originCentre, centre);
      if (hit.hit) {
        f = hit.point;
        m.normal = hit.normal;
        // Pushes back the way the character came, but straight up from ground flatter than 60
        // degrees.
        vec3 push = directionOr(minus(origin, p), up);
        if (m.normal[1] > 0.5f) push = up;
        centre = plus(f, times(push, r + 0.01f));
        p = minus(centre, o);
        if (m.falling && m.normal[1] > 0.5f) land(t, c, p[1]);
        again = true;
        placed = true;
        changed = true;
      }
    }

    const sceneHit contact = g.sphere(field, r, centre);
    if (contact.hit) {
      f = contact.point;
      m.normal = contact.normal;
    }
    if (isNullVector(m.normal)) m.normal = directionOr(minus(origin, p), up);
    if (contact.hit) {
      bool stepped = false;
      // On slopes of about 37 to 60 degrees the sphere is tried again 0.5 higher; a contact there
      // replaces the first one.
      if (m.normal[1] > 0.5f && m.normal[1] < 0.8f) {
        const sceneHit above = g.sphere(field, r, plus(centre, {0, stepHeight, 0}));
        if (above.hit) {
          f = above.point;
          m.normal = above.normal;
        }
        stepped = true;
      }
      const vec3 n = m.normal;
      const bool wall = n[1] > -0.5f && n[1] < 0.5f;
      // Only walls, ceilings and nearly flat floors push the sphere; on slopes between them the
      // floor probe below sets the height.
      if (wall || n[1] < -0.9f || n[1] > 0.99f) {
        // A raised test's contact is lowered back, and the push is then kept level.
        if (stepped) f[1] -= stepHeight;
        vec3 d = minus(centre, f);
        if (stepped) d[1] = 0;
        // When the centre lies behind the face, pushing along d would drive it further through, so
        // the normal is used.
        const vec3 push = isNullVector(d) || wideDot(d, n) < 0 ? n : directionOr(d, up);
        centre = plus(f, times(push, r + 0.01f));
        p = minus(centre, o);
        again = true;
        changed = true;
      }
    }

    // The floor under the sphere's bottom, and water over it.
    vec3 bottom = plus(p, o);
    bottom[1] -= r;
    // The probe starts above the sphere's bottom, so a floor the sphere has sunk into is still
    // found.
    const waterSurface w = g.floor(field, ground, f, m.normal, {bottom[0], bottom[1] + 1.2f * r, bottom[2]});
    const float depth = w.height > 0 ? w.height - f[1] : -9999.0f;
    const bool flying = flyingState(c);
    const bool deep = !flying && w.height > bottom[1] && depth > deepWaterDepth;
    // Must run before m.deepWater is updated: the action is due only when the state changes.
    if (deep != m.deepWater) action(t, c, deep ? 24 : 31);
    if (deep && m.falling) land(t, c, f[1]);
    m.deepWater = deep;
    if (deep) {
      // The water surface takes the place of the floor: floor 10 and water 11.5 give 11.45. From a
      // bottom at 10.45, easing then yields 10.55 for this pass.
      f[1] = f[1] + depth - 0.05f;
      // Rising to the surface is eased.
      if (f[1] - bottom[1] <= 5 && f[1] > bottom[1]) f[1] = 0.1f * f[1] + 0.9f * bottom[1];
    }
    const float fy = f[1];
    if (fy > bottom[1]) {
      bottom[1] = fy + standingHeight;
      if (m.falling) land(t, c, fy + standingHeight);
      changed = true;
    } else if (fy < bottom[1] - 0.125f * r) {
      // A gap above an eighth of the radius, 0.0625 for radius 0.5, starts a fall.
      if (!flying && !m.falling) {
        m.falling = true;
        m.fallHeight = m.previousPosition[1];
      }
    } else if (bottom[1] - fy <= 0.011f) {
      if (m.falling) land(t, c, fy + standingHeight);
    } else if (m.verticalVelocity + m.velocity[1] <= 0 && !flying) {
      // A small gap is closed by setting the character down, unless it is rising, as at the start
      // of a jump, or flying.
      bottom = f;
      bottom[1] = fy + standingHeight;
      if (m.falling) land(t, c, fy);
      changed = true;
    }
    p = minus(bottom, o);
    p[1] += r;
    if (!again) break;
  }
  // The pushes may have left the allowed rooms. Without a previous position the guard backs off
  // from the last accepted one.
  if (changed) vetoPosition(t, c, p, nullptr);
  c.position = p;
  orientMovement(c);
}

void land(const movementTables& t, character& c, float height) {
  playerMovement& m = movementOf(c);
  m.velocity[1] = 0;
  m.verticalVelocity = 0;
  // Only level motion survives a landing: velocity (3, -8, 4) leaves speed 5.
  m.speed = std::sqrt(m.velocity[0] * m.velocity[0] + m.velocity[2] * m.velocity[2]);
  if (m.components[9] == 4) action(t, c, 14);
  m.jumpHeight = 0;
  m.fallHeight = height;
  m.falling = false;
}

void jump(const movementTables& t, character& c) {
  playerMovement& m = movementOf(c);
  // Stays nonzero until land clears it, which prevents a second jump in the air.
  if (m.jumpHeight != 0) return;
  characterStats base = baseStats(t.stats, c);
  // Strength and agility of 200 and 100 give a height of 2.5, and with it an upward speed of
  // sqrt(100) = 10 below.
  auto h = static_cast<float>(1 + 0.005 * (double(base.Abilities.Strength) + base.Abilities.Agility));
  if (physicalPlayfield(c)) {
    // A ceiling above lowers the jump.
    collisionBody(t, c);
    const vec3 top{c.position[0], c.position[1] + jumpProbe, c.position[2]};
    const sceneHit hit = c.geometry->line(c.playfield, terrainOf(*c.geometry, c.playfield), false, c.position, top);
    if (hit.hit) h = std::min(h, std::max(0.1f, hit.point[1] - c.position[1] - 2 * c.body->scale));
  }
  m.jumpHeight = h;
  m.fallHeight = c.position[1];
  float mass = movementMass(t, c).second;
  m.verticalVelocity += static_cast<float>(std::sqrt(40.0 * h) * mass) / mass;
  if (!m.falling) {
    m.falling = true;
    m.fallHeight = m.previousPosition[1];
  }
}

void guardSteepMovement(const movementTables& t, character& c, vec3 origin) {
  if (!physicalPlayfield(c)) return;
  playerMovement& m = movementOf(c);
  vec3 d = collisionDirection({m.velocity[0], 0, m.velocity[2]});
  if (isNullVector(d)) {
    const vec3 forward = bodyAxes(c.rotation).first;
    d = directionOr({forward[0], 0, forward[2]}, {0, 0, 1});
  }
  // The probe runs one unit above the position, from half a unit behind to one unit ahead, so a
  // face already touched is still crossed.
  const vec3 a = minus(plus(c.position, up), times(d, 0.5f));
  const vec3 b = plus(plus(c.position, up), d);
  const sceneHit hit = c.geometry->line(c.playfield, terrainOf(*c.geometry, c.playfield), false, a, b);
  if (hit.hit && hit.normal[1] < 0.5f) {
    // Aligned before the velocity is cleared, because orientMovement takes the facing from it.
    alignSurface(t, c, false, origin);
    m.velocity = {};
    m.speed = 0;
  }
}

// takingOff means that the flight function is removed, so true ends the flight and false begins
// it.
void changeFlight(const movementTables& t, character& c, bool takingOff) {
  playerMovement& m = movementOf(c);
  prepare(t, m, c, m.updatedAt);
  if (!admits(m, takingOff ? 35 : 27)) return;
  m.components[5] = m.components[3];
  if (takingOff) {
    leaveFlight(t, c);
    m.orientation = statOrientation(t, c);
    return;
  }
  m.components[0] = modeFly;
  placePosition(t, c, {c.position[0], c.position[1] + 0.5f, c.position[2]});
  m.orientation = 4;
}

void leaveFlight(const movementTables& t, character& c) {
  playerMovement& m = movementOf(c);
  // The orientation is left alone here; changeFlight resets it after this call.
  m.components[0] = c.running ? modeRun : modeWalk;
  placePosition(t, c, {c.position[0], c.position[1] + 0.1f, c.position[2]});
  m.vertical = 0;
}

void orientMovement(character& c) {
  playerMovement& m = movementOf(c);
  if (m.orientation != 0 && m.orientation != 4) return;
  const bool free = m.orientation == 4;
  vec3 f = bodyAxes(c.rotation).first;
  if (m.speed != 0) {
    f = m.velocity;
    const double length = std::sqrt(wideDot(f, f));
    if (free && length > 0) {
      for (float& x : f) x = static_cast<float>(x / length);
    }
  }
  vec3 u = up;
  if (free) {
    // Removes the part of up that lies along f: f = (0, 0.6, 0.8) leaves (0, 0.64, -0.48), at
    // right angles to f. Flying straight up leaves nothing, so +z is used.
    if (!isNullVector(f)) u = minus(u, times(f, f[1]));
    u = directionOr(u, {0, 0, 1});
  } else {
    f = directionOr({f[0], 0, f[2]}, {0, 0, 1});
  }
  // Moving backward, the body keeps facing forward.
  if (m.direction < 0 && m.speed != 0) f = times(f, -1);
  // Computed after the backward flip, so the three axes still form a proper rotation; up +y and
  // forward +z give right +x.
  const vec3 r{u[1] * f[2] - u[2] * f[1], u[2] * f[0] - u[0] * f[2], u[0] * f[1] - u[1] * f[0]};
  c.rotation = rotationOf(r, u, f);
}

}  // namespace qv
