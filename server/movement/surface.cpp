#include "movement/surface.hpp"

#include "movement/integration.hpp"
#include "world/character_stats.hpp"

#include <cmath>

namespace qv {

// stand-in: replaced by collision worlds
bool physicalPlayfield(const character&) {
  // No playfield has a collision world yet; the scene geometry answers this
  // once it is built.
  return false;
}

vec3 collisionDirection(const vec3& v) {
  auto normalise = [](const vec3& a) -> std::pair<vec3, float> {
    double len = std::sqrt(double(a[0]) * a[0] + double(a[1]) * a[1] + double(a[2]) * a[2]);
    if (len <= double(1e-8f)) return {vec3{}, 0.0f};
    return {vec3{static_cast<float>(a[0] / len), static_cast<float>(a[1] / len), static_cast<float>(a[2] / len)},
            static_cast<float>(len)};
  };
  auto [u, len] = normalise(v);
  if (len != 0 && double(len) <= double(1e-4f)) u = normalise(u).first;
  return u;
}

void alignSurface(const movementTables& t, character& c, bool, vec3) {
  playerMovement& m = movementOf(c);
  m.normal = {0, 1, 0};
  // Without a collision world the character stays where it is: a fall
  // ends at the current height.
  if (m.falling) land(t, c, c.position[1]);
}

void land(const movementTables& t, character& c, float height) {
  playerMovement& m = movementOf(c);
  m.velocity[1] = 0;
  m.verticalVelocity = 0;
  m.speed = std::sqrt(m.velocity[0] * m.velocity[0] + m.velocity[2] * m.velocity[2]);
  if (m.components[9] == 4) action(t, c, 14);
  m.jumpHeight = 0;
  m.fallHeight = height;
  m.falling = false;
}

void jump(const movementTables& t, character& c) {
  playerMovement& m = movementOf(c);
  if (m.jumpHeight != 0) return;
  characterStats base = baseStats(t.stats, c);
  auto h = static_cast<float>(1 + 0.005 * (double(base.Abilities.Strength) + base.Abilities.Agility));
  // Under a collision world a ceiling above lowers the jump; without one
  // nothing is above.
  m.jumpHeight = h;
  m.fallHeight = c.position[1];
  float mass = movementMass(t, c).second;
  m.verticalVelocity += static_cast<float>(std::sqrt(40.0 * h) * mass) / mass;
  if (!m.falling) {
    m.falling = true;
    m.fallHeight = m.previousPosition[1];
  }
}

// stand-in: replaced by collision worlds
void guardSteepMovement(const movementTables&, character&, vec3) {
  // Only a collision world has steep faces; none exists yet.
}

void leaveFlight(const movementTables& t, character& c) {
  playerMovement& m = movementOf(c);
  m.components[0] = c.running ? modeRun : modeWalk;
  placePosition(t, c, {c.position[0], c.position[1] + 0.1f, c.position[2]});
  m.vertical = 0;
}

}  // namespace qv
