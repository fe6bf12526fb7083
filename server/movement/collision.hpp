#pragma once
// A character's collision body: the sphere of its body or monster model,
// scaled by its size, and how worn items change both (size bonuses, shape
// changes, flight). Zone task only.
#include "movement/movement.hpp"

#include <cstdint>
#include <functional>
#include <span>

namespace qv {

struct ItemFunction;

// Builds the body on first use, keeps its size current and answers its
// sphere; `items` are the character's (`carriedItems`).
collisionSphere collisionBody(const movementTables& t, character& c, std::span<const carriedItem> items);
collisionSphere collisionBody(const movementTables& t, character& c);

// The model id of the player body of the character's breed and sex, at
// index 0 to 2 of the table's meshes.
std::uint32_t humanCollisionMesh(const movementTables& t, const character& c, std::uint16_t index);
// Makes the model the body's, scaled by the current size.
void replaceCollisionMesh(character& c, std::uint32_t model);

// Calls `visit` with each wear function pair (low, high template) of the
// item while it answers true; nothing for an item outside a fitting slot.
using wearVisitor = std::function<bool(const ItemFunction& low, const ItemFunction& high)>;
void wearFunctions(const gameContent& content, const carriedItem& item, const wearVisitor& visit);

// Applies every wear function of the item to the body.
void wearCollisionBody(const movementTables& t, character& c, const carriedItem& item, bool takingOff);
// What putting on or taking off the item does to the body and to flight.
void wearEffects(const movementTables& t, character& c, const carriedItem& item, bool takingOff);
// One wear function pair applied to the body.
void wearCollisionFunction(const movementTables& t, character& c, const carriedItem& item, bool takingOff,
                           const ItemFunction& low, const ItemFunction& high);

// The unit vector of v, or zero for a vector too short to have a direction.
vec3 collisionDirection(const vec3& v);

}  // namespace qv
