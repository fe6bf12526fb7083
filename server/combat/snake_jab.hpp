#pragma once
// The snake jab: a martial-arts move kept as an inventory item and used on
// the NPC the player fights. Its effect is the server's own (a small hit of
// type 91, 2 nano, a 10 s lock of Martial Arts); the item's record must have
// the shape that describes exactly that effect.
#include "gamedata/types.hpp"
#include "items/inventory.hpp"

namespace qv {

struct gameContent;

// Whether the item is the jab (template 117610, quality 1, one of it) and
// its record has the jab's shape.
bool snakeJab(const gameContent& content, const ownedItem& item);

}  // namespace qv
