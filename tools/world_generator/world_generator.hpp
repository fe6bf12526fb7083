#pragma once
// Fills a freshly made world database with a large stored world: players
// with their rows, items placed in their inventories and banks, and stored
// NPCs. Used by the start-up benchmark and runnable on its own.
#include "database/sql.hpp"
#include "task/error.hpp"

#include <cstdint>

namespace qv {

struct gameContent;

struct generatedWorldSize {
  std::uint32_t players = 10'000;
  std::uint32_t items = 100'000;
  std::uint32_t npcs = 20'000;
};

// Writes the rows in one transaction and raises the world row's counters.
// Items use templates of `content` that any inventory slot holds, so the
// world passes the start-up checks.
error generateWorld(database& db, const gameContent& content, generatedWorldSize size);

// Adds `count` characters without a password after the last one, each with
// five carried items and one in the bank, a buddy each way and three chat
// lines, whose players were last in the world 31 days of the world's running
// time ago: the next start's world gives them back.
error addAbsentVisitors(database& db, const gameContent& content, std::uint32_t count);

}  // namespace qv
