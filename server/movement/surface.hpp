#pragma once
// Where the movement meets the collision world: surface alignment, landing,
// jumping and the steep-face guard. Until the collision world exists no
// playfield is physical, and these keep only what the movement rules need
// of them: a falling character lands where it is.
#include "movement/movement.hpp"

namespace qv {

// Whether the character's playfield has a collision world.
bool physicalPlayfield(const character& c);

// The unit vector of v, or zero for a vector too short to have a direction.
vec3 collisionDirection(const vec3& v);

// Resolves the current position against the collision world; `placed` for
// positions set from outside, else `origin` is where the step began.
void alignSurface(const movementTables& t, character& c, bool placed, vec3 origin);
// Ends a fall or jump at the given height.
void land(const movementTables& t, character& c, float height);
// Starts a jump.
void jump(const movementTables& t, character& c);
// Stops a move that runs into a steep face ahead.
void guardSteepMovement(const movementTables& t, character& c, vec3 origin);
// Lands a flying character in walk or run.
void leaveFlight(const movementTables& t, character& c);

}  // namespace qv
