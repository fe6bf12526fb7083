#pragma once
// Small tables for the movement tests: two playfields (1 outdoor, 2 not), a
// rooting nano (900) and a few item templates.
#include "movement/movement.hpp"

#include "gamedata/load.hpp"
#include "stats/stats.hpp"

#include <chrono>
#include <deque>

namespace qv::testing_movement {

inline constexpr std::uint32_t outdoorPlayfield = 1;
inline constexpr std::uint32_t indoorPlayfield = 2;
inline constexpr std::uint32_t rootingNano = 900;
inline constexpr std::uint32_t harmlessNano = 901;

inline const wallTime t0 = wallTime(std::chrono::seconds(1'800'000'000));

inline wallTime at(double seconds) {
  return t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9 + (seconds >= 0 ? 0.5 : -0.5)));
}

class movementFixture {
 public:
  movementFixture() {
    stats.breedBase[1] = {6, 6, 6, 6, 6, 6};
    content.Playfields[outdoorPlayfield].Outdoor = true;
    content.Playfields[indoorPlayfield].Outdoor = false;
    addNano(rootingNano, 5);
    addNano(harmlessNano, 2);
  }

  // A template with the given kind, quality and stats.
  void addItem(std::uint32_t id, std::uint32_t kind, std::optional<std::uint32_t> quality,
               std::vector<ItemStat> itemStats) {
    Item& r = records.emplace_back();
    r.ID = id;
    r.HeaderWords[0] = kind;
    r.Quality = quality;
    r.Stats.Pairs = std::move(itemStats);
    content.ItemsByID[id] = &r;
  }

  // A player of breed 1, sex 2 at rest on the indoor playfield, with health
  // far above the wounded threshold and a movement stamped at t0.
  character player() const {
    character c;
    c.id = 7;
    c.playfield = indoorPlayfield;
    c.appearance = (1 << 4) | (2 << 7);
    c.health = 1'000'000;
    c.rotation = {0, 0, 0, 1};
    c.stats.Speed.RunSpeed = 200;
    playerMovement m;
    prepare(tables, m, c, t0);
    c.movement = box<playerMovement>::of(m);
    return c;
  }

  statContent stats;
  gameContent content;
  movementTables tables{content, stats};

 private:
  void addNano(std::uint32_t id, std::int32_t flags) {
    Item& r = records.emplace_back();
    r.ID = id;
    ItemSection section;
    section.Type = 2;
    section.Subtype = 0;
    ItemFunction f;
    f.ID = 53068;
    ItemArgument argument;
    argument.Integer = flags;
    f.Arguments.push_back(argument);
    section.Functions = std::vector<ItemFunction>{f};
    r.Sections.push_back(section);
    content.NanosByID[id] = &r;
  }

  std::deque<Item> records;
};

}  // namespace qv::testing_movement
