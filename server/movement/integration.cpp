/*
 * Moves a character through time from its stored motion. advanceMovement is the core: it cuts the
 * time since the last stamp into steps, turns input or a follow target into a force in each, adds
 * that to the velocity and shifts position and rotation, after which the surface code settles the
 * result. The shared state is the character's movement record. It must be brought up to date
 * before a caller changes inputs, or the old stretch would be integrated under the new ones;
 * anchorMovement does that. The placing functions set a position outright, and the permission
 * functions turn root effects into movement actions.
 */
#include "movement/integration.hpp"

#include "gamedata/load.hpp"
#include "geometry/vector.hpp"
#include "movement/collision.hpp"
#include "movement/surface.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qv {

namespace {

constexpr double longestInterval = 4;  // seconds; longer gaps are dropped
constexpr float longestStep = 0.4f;
constexpr float forceCap = 10000;
constexpr float ignoredForce = 10'000'000;
constexpr double gravity = 20;
constexpr float verticalLimit = 50;
constexpr float followShortBy = 4;
constexpr float followArrival = 0.2f;
constexpr float movingSpeed = 0.001f;

bool finite(const vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }
bool finite(const quaternion& q) {
  return std::isfinite(q[0]) && std::isfinite(q[1]) && std::isfinite(q[2]) && std::isfinite(q[3]);
}

float length(const vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

bool isZero(const vec3& v) { return v[0] == 0 && v[1] == 0 && v[2] == 0; }

// The uphill direction of a slope with normal n, within the slope's plane.
vec3 uphill(const vec3& n) {
  // Taking away the part along n leaves the world's up direction projected into the slope, not
  // normalised: for n (0.6, 0.8, 0) nu is -0.2 and u ends as (-0.48, 0.36, 0). Flat ground gives a
  // zero vector, so the tests for a climb fail there.
  vec3 u{-n[0], 1 - n[1], -n[2]};
  double nu = double(n[0] * u[0]) + double(n[1] * u[1]) + double(n[2] * u[2]);
  for (int i = 0; i < 3; ++i) u[i] = static_cast<float>(u[i] - n[i] * nu);
  return u;
}

double dot64(const vec3& a, const vec3& b) { return double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2]; }

struct stepState {
  const movementTables& t;
  character& c;
  playerMovement& m;
  vec3 start;
  vec3 target;
  bool targetChecked = false;
};

// The follow force of one step; false when the follower has arrived (and
// was stopped), leaving no force.
bool followForce(stepState& s, float speed, float mass, vec3& force) {
  character& c = s.c;
  playerMovement& m = s.m;
  // The root effect is looked up once per advance. A rooted follower's target becomes its own
  // place, so dist is 0 and the arrival branch below halts it.
  if (!s.targetChecked) {
    s.targetChecked = true;
    if (hasRootEffect(s.t, c)) s.target = c.position;
  }
  vec3 d = sub(s.target, c.position);
  float dist = length(d);
  vec3 goal = c.position;
  // The goal stops 4 short of the target: at distance 10, k is 0.6 and the goal lies 6 ahead.
  // Closer than 4 the goal is the follower's own place, which also spares a division by zero.
  if (dist > followShortBy) {
    float k = (dist - followShortBy) / dist;
    for (int i = 0; i < 3; ++i) goal[i] = c.position[i] + d[i] * k;
  }
  vec3 d2 = sub(goal, c.position);
  float dist2 = length(d2);
  // Negative when, seen from above, the goal lies between the place where the last advance began
  // and the follower, so an overshoot counts as arrival instead of sending it back.
  float passed = (goal[0] - m.previousPosition[0]) * d2[0] + (goal[2] - m.previousPosition[2]) * d2[2];
  if (dist2 < followArrival || passed < 0) {
    alignSurface(s.t, c, false, s.start);
    m.velocity = {};
    m.speed = 0;
    action(s.t, c, m.direction < 0 ? 4 : 2);
    return false;
  }
  // The follower slows near its goal: at speed 6 and a distance of 1 it aims for 4. The force then
  // works on the difference between the wanted and the present velocity.
  float toward = std::min(speed, 4 * dist2);
  for (int i = 0; i < 3; ++i) force[i] = (d2[i] / dist2 * toward - m.velocity[i]) * 4 * mass;
  return true;
}

// Strafing and the vertical input: straight along the body's right axis,
// except that on a steep slope it loses its uphill part.
void sideways(stepState& s, bool physical, float dt) {
  playerMovement& m = s.m;
  auto [forward, right] = bodyAxes(s.c.rotation);
  (void)forward;
  vec3 v{m.strafe * right[0], m.strafe * right[1] + m.vertical, m.strafe * right[2]};
  // A normal below 0.5 means a slope steeper than 60 degrees. A push that points uphill is cut,
  // while strafing down keeps its full length.
  if (physical && !flyingState(s.c) && m.normal[1] < 0.5f) {
    vec3 u = uphill(m.normal);
    if (dot64(v, u) > 0) {
      vec3 h = collisionDirection({u[0], 0, u[2]});
      float vh = static_cast<float>(dot64(v, h));
      for (int i = 0; i < 3; ++i) v[i] -= h[i] * vh;
    }
  }
  for (int i = 0; i < 3; ++i) s.c.position[i] += v[i] * dt;
}

void applyVelocity(stepState& s, bool physical, float dt) {
  character& c = s.c;
  playerMovement& m = s.m;
  if (physical && !flyingState(c)) {
    const vec3& n = m.normal;
    if (m.speed > movingSpeed && n[1] > 0.001f) {
      // Solves for the y part that makes the velocity perpendicular to the normal, so the body
      // runs along the slope: normal (0.6, 0.8, 0) with x velocity 4 gives y -3. The bound on n[1]
      // keeps a vertical wall from dividing by zero.
      m.velocity[1] = static_cast<float>(-(double(m.velocity[0]) * n[0] + double(m.velocity[2]) * n[2]) / n[1]);
    }
    if (n[1] < 0.5f && dot64(m.velocity, uphill(n)) > 0) guardSteepMovement(s.t, c, s.start);
  }
  for (int i = 0; i < 3; ++i) c.position[i] += m.velocity[i] * dt;
  c.position[1] += m.verticalVelocity * dt;
}

void turn(character& c, playerMovement& m, float dt) {
  float theta = m.turn * dt;
  // A moving body turns its course instead of its rotation. On a playfield that is not physical,
  // with orientation 0, advanceMovement derives the facing from that course after the steps.
  if (m.velocity[0] != 0 || m.velocity[2] != 0) {
    float cs = static_cast<float>(std::cos(double(theta)));
    float sn = static_cast<float>(std::sin(double(theta)));
    float vx = m.velocity[0], vz = m.velocity[2];
    m.velocity[0] = cs * vx + sn * vz;
    m.velocity[2] = cs * vz - sn * vx;
    return;
  }
  // Rotation about the world's vertical axis, applied after the current one.
  float sn = static_cast<float>(std::sin(double(theta) / 2));
  float cs = static_cast<float>(std::cos(double(theta) / 2));
  auto [x, y, z, w] = c.rotation;
  c.rotation = {cs * x + sn * z, cs * y + sn * w, cs * z - sn * x, cs * w - sn * y};
}

}  // namespace

bool acceptablePlacement(const vec3& p, const quaternion& q) {
  for (float v : p) {
    if (!(std::abs(v) <= placeLimit)) return false;  // NaN fails too
  }
  double squared = 0;
  for (float v : q) {
    if (!std::isfinite(v)) return false;
    squared += double(v) * v;
  }
  const double magnitude = std::sqrt(squared);
  return std::abs(magnitude - 1) <= rotationTolerance;
}

bool idleMovement(const character& c, const playerMovement& m) {
  return isZero(m.velocity) && m.forward == 0 && m.strafe == 0 && m.turn == 0 && m.vertical == 0 && !m.falling &&
         m.verticalVelocity == 0 && c.followTarget == 0;
}

float integrateForce(playerMovement& m, float dt, float bodyMass, float maximumSpeed, float maximumForce, vec3 force) {
  float f = length(force);
  // A body without mass (never a character's: the mass table has a floor)
  // would divide by zero; such a body is not accelerated at all.
  bool massive = bodyMass > 0 && std::isfinite(bodyMass);
  // A force above the limit is dropped whole, not capped, and one that is not a number fails this
  // test too. The cap scales all components alike: length 200 with a maximum of 50 multiplies each
  // by 0.25.
  if (f <= ignoredForce && massive) {
    for (int i = 0; i < 3; ++i) {
      if (f > maximumForce) force[i] = maximumForce / f * force[i];
      m.velocity[i] += force[i] * dt / bodyMass;
    }
  }
  float v = length(m.velocity);
  if (v > maximumSpeed) {
    for (float& x : m.velocity) x = maximumSpeed / v * x;
  }
  m.speed = std::min(v, maximumSpeed);
  return m.speed;
}

std::pair<vec3, vec3> bodyAxes(const quaternion& q) {
  auto [x, y, z, w] = q;
  vec3 forward{2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)};
  vec3 right{1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)};
  return {forward, right};
}

bool advanceMovement(const movementTables& t, character& c, wallTime time, vec3 target) {
  bool limited = limitHeight(t, c);
  playerMovement& m = movementOf(c);
  if (m.updatedAt == wallTime{}) return limited;
  std::int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(time - m.updatedAt).count();
  double seconds = double(elapsed / 1'000'000'000) + double(elapsed % 1'000'000'000) / 1e9;
  // Stamped before the gap test, so a dropped interval stays dropped: after a 5 second gap nothing
  // moves and the next call counts from here.
  m.updatedAt = time;
  const vec3 start = c.position;
  if (seconds <= 0 || seconds > longestInterval) return limited;
  prepare(t, m, c, time);
  if (idleMovement(c, m)) return limited;

  // What the steps start from, all of it taken back when they produce
  // something that is not a number.
  const quaternion startRotation = c.rotation;
  const playerMovement startMovement = m;
  bool physical = physicalPlayfield(c);
  auto [carried, mass] = movementMass(t, c);
  // A target that is no place at all holds the follower where it is.
  stepState s{t, c, m, start, finite(target) ? target : c.position};
  const float total = static_cast<float>(seconds);
  float done = 0;
  bool moved = false;
  while (done < total) {
    float dt = std::min(total - done, longestStep);
    done += dt;
    std::uint8_t mode = m.components[0];
    float speed = walkSpeed;
    if (mode == modeSwim) {
      speed = swimmingMovementSpeed(t, c);
    } else if (mode == modeRun || mode == modeFly) {
      speed = runningMovementSpeed(t, c, m.components[2] != 1);
    }
    // Carried mass raises the cap, while integrateForce divides by the body's own mass alone.
    // Speed 5, carried 2000 and body 0.08 give 2 * 5 * 2.08 = 20.8.
    float cap = std::min(forceCap, 2 * speed * (static_cast<float>(carried) * 0.001f + mass));
    vec3 force{};
    bool forced = false;
    if (mode != modeRooted && mode != modeSit && mode != 9) {
      if (c.followTarget != 0) {
        forced = followForce(s, speed, mass, force);
      } else if (m.forward != 0) {
        vec3 f = bodyAxes(c.rotation).first;
        float sign = m.forward < 0 ? -1.0f : 1.0f;
        for (int i = 0; i < 3; ++i) force[i] = sign * cap * f[i];
        forced = true;
      }
    }
    if (m.falling) m.verticalVelocity = static_cast<float>(m.verticalVelocity - gravity * dt);
    if (forced || m.falling) {
      m.verticalVelocity = std::clamp(m.verticalVelocity, -verticalLimit, verticalLimit);
      integrateForce(m, dt, mass, speed, cap, force);
    }
    if (m.strafe != 0 || m.vertical != 0) {
      sideways(s, physical, dt);
      moved = true;
    }
    if (m.speed > movingSpeed || m.verticalVelocity != 0) {
      applyVelocity(s, physical, dt);
      moved = true;
    }
    if (m.turn != 0) {
      turn(c, m, dt);
      moved = true;
    }
  }
  // Nothing the integration produced may become a stored position: on a
  // result that is not a number the whole state goes back to where the steps
  // began, halted there.
  const auto unusable = [&] {
    return !finite(c.position) || !finite(c.rotation) || !finite(m.velocity) || !std::isfinite(m.speed) ||
           !std::isfinite(m.verticalVelocity);
  };
  const auto restore = [&] {
    c.position = start;
    c.rotation = startRotation;
    // The saved movement was copied after the time stamp, so the failed stretch is not tried
    // again, and the inputs come back with it.
    m = startMovement;
    m.velocity = {};
    m.speed = 0;
    m.verticalVelocity = 0;
  };
  if (unusable()) {
    restore();
    return limited;
  }
  if (!moved) return limited;
  alignSurface(t, c, false, start);
  m.previousPosition = start;
  if (!physical && m.orientation == 0 && (m.velocity[0] != 0 || m.velocity[2] != 0)) {
    double d = m.direction < 0 ? -1 : 1;
    // The body faces its course, or away from it when moving backward: velocity (3, 0, 0) is a yaw
    // of 90 degrees with direction 1 and of -90 with -1.
    double yaw = std::atan2(m.velocity[0] * d, m.velocity[2] * d);
    c.rotation = {0, static_cast<float>(std::sin(yaw / 2)), 0, static_cast<float>(std::cos(yaw / 2))};
    if (unusable()) {
      restore();
      return limited;
    }
  }
  if (c.followTarget != 0) {
    if (isZero(m.velocity)) return limited;
    // Marks a follower that has got going as moving, without which the stop action in followForce
    // would be refused. The action must match the direction, since the opposite one would clear
    // the velocity just gained.
    if (m.components[1] == 1) action(t, c, m.direction < 0 ? 3 : 1);
  }
  return limited;
}

namespace {

bool aboveHeightCeiling(const movementTables& t, const character& c) {
  auto record = t.content.Playfields.find(c.playfield);
  return record != t.content.Playfields.end() && record->second.Outdoor && c.position[1] > heightCeiling;
}

}  // namespace

bool limitHeight(const movementTables& t, character& c) {
  if (!aboveHeightCeiling(t, c)) return false;
  placePosition(t, c, {c.position[0], heightCeiling, c.position[2]});
  return true;
}

bool advanceStampsOnly(const movementTables& t, const character& c) {
  // The early returns of advanceMovement, in its order.
  if (aboveHeightCeiling(t, c)) return false;
  if (!c.movement || c.movement->updatedAt == wallTime{}) return true;
  return c.movement->components[0] != modeUnprepared && idleMovement(c, *c.movement);
}

void placePosition(const movementTables& t, character& c, vec3 p) {
  if (!finite(p) || p == c.position) return;
  vec3 old = c.position;
  c.position = p;
  // With the previous position moved along, followForce does not take the jump for an overshoot.
  movementOf(c).previousPosition = p;
  alignSurface(t, c, true, old);
}

void placeMovement(const movementTables& t, character& c, vec3 p, quaternion q) {
  if (!finite(p) || !finite(q)) return;
  if (p == c.position && q == c.rotation) return;
  vec3 old = c.position;
  if (q != c.rotation) {
    c.rotation = q;
    reorientMovement(c);
  }
  if (p != c.position) {
    c.position = p;
    movementOf(c).previousPosition = p;
  }
  alignSurface(t, c, true, old);
  reorientMovement(c);
}

void reorientMovement(character& c) {
  playerMovement& m = movementOf(c);
  auto magnitude = static_cast<float>(std::sqrt(dot64(m.velocity, m.velocity)));
  vec3 f = bodyAxes(c.rotation).first;
  // The direction sign keeps a backward mover going backward: length 3 facing +z with -1 gives (0,
  // 0, -3).
  for (int i = 0; i < 3; ++i) m.velocity[i] = f[i] * magnitude * static_cast<float>(m.direction);
}

namespace {

// Takes the motion of an advanced copy into the character.
void takeMotion(character& c, const character& copy) {
  // Health, nanos and the rest of c stay as they are. updateMovementPermission relies on this,
  // since its copy still holds the nanos from before the change.
  c.position = copy.position;
  c.rotation = copy.rotation;
  c.movement = copy.movement;
  c.body = copy.body;
  c.roomState = copy.roomState;
}

}  // namespace

vec3 predictedPosition(const movementTables& t, const character& c, wallTime time) {
  if (c.followTarget != 0 || !c.movement || advanceStampsOnly(t, c)) return c.position;
  character copy = c;
  advanceMovement(t, copy, time);
  return copy.position;
}

void anchorMovement(const movementTables& t, character& c, wallTime time) {
  character copy = c;
  // A follower is not advanced here, because without a target given it would head for the origin;
  // its time is just stamped below.
  if (copy.followTarget == 0) advanceMovement(t, copy, time);
  takeMotion(c, copy);
  playerMovement& m = movementOf(c);
  prepare(t, m, c, time);
  m.updatedAt = time;
}

void updateMovementPermission(const movementTables& t, character& c, const character& before, wallTime time) {
  if (c.npc || c.health == 0) return;
  bool rooted = hasRootEffect(t, c);
  if (rooted == hasRootEffect(t, before)) return;
  character copy = before;
  if (copy.followTarget == 0) advanceMovement(t, copy, time);
  takeMotion(c, copy);
  if (rooted) {
    restrictMovement(t, c);
    return;
  }
  // The order matters: a rooted character refuses action 24, so 34 has to put it back into a
  // ground mode before it can swim.
  action(t, c, 34);
  if (movementOf(c).deepWater) action(t, c, 24);
}

void restrictMovement(const movementTables& t, character& c) {
  playerMovement& m = movementOf(c);
  prepare(t, m, c, m.updatedAt);
  const auto& k = m.components;
  // Action 19 must come before 21, because the rooted mode refuses it. A sitting character admits
  // neither and stays seated; standing up with action 33 then roots it.
  if (k[1] == 3 || k[3] == 3 || k[7] == 5 || k[0] == modeFly) action(t, c, 19);
  action(t, c, 21);
}

}  // namespace qv
