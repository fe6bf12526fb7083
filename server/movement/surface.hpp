#pragma once
// Where the movement meets the collision world: surface alignment, landing,
// jumping, the steep-face guard, flight and the body's orientation, and the
// guard that keeps a character inside a dungeon's rooms.
#include "movement/movement.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace qv {

struct missionScene;

// Where a character last stood inside a dungeon: the scene, the accepted
// room (an index into its rooms) and position.
struct playerRoomState {
  std::shared_ptr<const missionScene> scene;
  std::optional<std::size_t> room;
  vec3 position{};
  bool operator==(const playerRoomState&) const = default;
};

// Whether the character's playfield has a collision world.
bool physicalPlayfield(const character& c);

// Resolves the current position against the collision world; `placed` for
// positions set from outside, else `origin` is where the step began.
void alignSurface(const movementTables& t, character& c, bool placed, vec3 origin);
// Ends a fall or jump at the given height.
void land(const movementTables& t, character& c, float height);
// Starts a jump.
void jump(const movementTables& t, character& c);
// Stops a move that runs into a steep face ahead.
void guardSteepMovement(const movementTables& t, character& c, vec3 origin);

// Enters flight when a flight function is put on, leaves it when taken off.
void changeFlight(const movementTables& t, character& c, bool takingOff);
// Lands a flying character in walk or run.
void leaveFlight(const movementTables& t, character& c);
// Sets the body's rotation from its motion (orientation modes 0 and 4).
void orientMovement(character& c);

// Keeps a proposed position inside the dungeon's rooms (or an outdoor
// playfield's box); true when it was replaced. `previous` may be null.
bool vetoPosition(const movementTables& t, character& c, vec3& position, const vec3* previous);

}  // namespace qv
