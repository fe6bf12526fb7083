#pragma once
// Integrating a character's motion between movement messages, placing it
// where the client says it is, and the root effects' hold on movement.
#include "movement/movement.hpp"

#include <utility>

namespace qv {

// Outdoors no character stands higher than this.
inline constexpr float heightCeiling = 129;

// No coordinate of a place a client reports lies beyond this: past the
// largest playfield's extent (a terrain spans at most 65,535 cells of 4),
// far inside what the cell indices and the single-precision steps handle.
inline constexpr float placeLimit = 1'048'576;
// How far a reported rotation's magnitude may lie from 1 (clients send unit
// quaternions, packed ones with some rounding).
inline constexpr float rotationTolerance = 0.1f;

// Whether a client's reported place and rotation may be taken: every
// coordinate finite and within `placeLimit`, the rotation's magnitude within
// `rotationTolerance` of 1.
bool acceptablePlacement(const vec3& p, const quaternion& q);

// Whether the character has no motion to integrate: no velocity, no input,
// not falling and not following.
bool idleMovement(const character& c, const playerMovement& m);

// Integrates the movement up to `time` in steps of at most 0.4 s; `target`
// is followed while the character has a follow target. True when the
// outdoor ceiling had to lower the character.
bool advanceMovement(const movementTables& t, character& c, wallTime time, vec3 target = {});
// Whether advanceMovement would change nothing of the character but its
// movement's update time (or make it an empty movement): below the outdoor
// ceiling with no movement, none timed yet, or a prepared one standing idle.
// Keep it in step with advanceMovement's early returns.
bool advanceStampsOnly(const movementTables& t, const character& c);

// Where the character stands at `time`: its position advanced on a copy,
// unless it follows someone (the follow step places a follower) or has no
// movement yet. The character is left untouched.
vec3 predictedPosition(const movementTables& t, const character& c, wallTime time);

// Accelerates the velocity by the force (capped at `maximumForce`, ignored
// above 10,000,000) and caps it at `maximumSpeed`; answers the new speed.
float integrateForce(playerMovement& m, float dt, float bodyMass, float maximumSpeed, float maximumForce, vec3 force);

// The forward (+z) and right (+x) axes of a rotation.
std::pair<vec3, vec3> bodyAxes(const quaternion& q);

// Lowers an outdoor character above the height ceiling; true when it did.
bool limitHeight(const movementTables& t, character& c);
// Puts the character at p and resolves it there.
void placePosition(const movementTables& t, character& c, vec3 p);
// The position and rotation of a client's movement message.
void placeMovement(const movementTables& t, character& c, vec3 p, quaternion q);
// Turns the velocity to the body's facing, keeping its length.
void reorientMovement(character& c);
// Brings the character's motion up to `time` before a handler changes it.
void anchorMovement(const movementTables& t, character& c, wallTime time);
// After a nano change: integrates up to now under the old permission, then
// roots or frees the character when its root effect came or went.
void updateMovementPermission(const movementTables& t, character& c, const character& before, wallTime time);
// Halts and roots the character.
void restrictMovement(const movementTables& t, character& c);

}  // namespace qv
