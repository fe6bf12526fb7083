#pragma once
// The player the item and trade tests and benchmark carry items with: level
// 10, profession 1, on playfield 950, with the zone's default stats, an
// empty inventory and full health. Header only, without GoogleTest.
#include "world/character_stats.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qv {

// Adds that player to `zone` at `at` (facing the identity) and answers it;
// the caller connects its client.
inline std::shared_ptr<character> addItemPlayer(server& zone, std::uint32_t id, std::string name, vec3 at = {}) {
  auto c = std::make_shared<character>();
  c->id = id;
  c->name = std::move(name);
  c->playfield = 950;
  c->position = at;
  c->rotation = {0, 0, 0, 1};
  c->appearance = 1 << 4;
  c->level = 10;
  c->profession = 1;
  c->stats = defaultCharacterStats(*zone.statTables, 1);
  c->savedProfile.ID = id;
  c->inventory = box<playerInventory>::of();
  zone.characters[id] = c;
  c->health = maximumHealth(*zone.statTables, *c);
  return c;
}

}  // namespace qv
