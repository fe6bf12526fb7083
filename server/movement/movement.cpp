/*
 * Keeps the movement state machine of a character and the numbers that follow from it. prepare
 * fills an empty movement record from the character's items and flags; action then checks a
 * numbered movement action against the current mode with admits, and applyAction changes
 * components, inputs and flags if the action's own condition holds. The integration reads those
 * inputs and asks here for speeds and masses, while vehicleState writes the same state out as
 * bytes. A record has to be prepared before its mode means anything, so action and vehicleState
 * prepare first.
 */
#include "movement/movement.hpp"

#include "gamedata/load.hpp"
#include "items/equipment.hpp"
#include "items/item_templates.hpp"
#include "stats/nano_bonus.hpp"
#include "movement/integration.hpp"
#include "movement/surface.hpp"
#include "world/character_stats.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

namespace qv {

namespace {

// Slot 0 is the mode; 1 and 2 hold the forward state and way, 3 and 4 the strafe, 7 and 8 the
// turn, 9 the jump, and 5 the strafe state from before the last action. In the state slots 1 means
// at rest.
constexpr std::array<std::uint8_t, 10> initialComponents{2, 1, 0, 1, 0, 1, 0, 1, 0, 1};
constexpr std::uint32_t flyingVehicleTemplate = 117322;
constexpr std::uint32_t flyingVehicleQuality = 30;
constexpr std::uint32_t groundVehicleTemplate = 117294;
constexpr std::uint32_t groundVehicleQuality = 15;

// What worn items (without over-equipping) and running nanos add to one stat.
std::int32_t statBonus(const movementTables& t, const character& c, std::uint32_t stat) {
  std::int32_t items = c.inventory ? itemsBonus(t.content, c.inventory->Items, stat) : 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(items) +
                                   static_cast<std::uint32_t>(nanoBonus(t.content, c.activeNanos, stat)));
}

std::uint8_t groundMode(const character& c) { return c.running ? modeRun : modeWalk; }

void stopVelocity(playerMovement& m) {
  m.velocity = {};
  m.speed = 0;
}

// The RunSpeed the speeds start from, lowered with the health below 15 %.
float woundedRunSpeed(const movementTables& t, const character& c, float v) {
  float limit = 0.15f * static_cast<float>(maximumHealth(t.stats, c));
  // With maximum health 1000 the limit is 150; at health 75 a v of 300 becomes 0.5 * 800 - 500 =
  // -100, and at health 0 it is -500. The speed formulas take such negative values.
  if (limit > static_cast<float>(c.health)) v = static_cast<float>(c.health) / limit * (v + 500) - 500;
  return v;
}

// The stat of a carried item at its quality.
std::int32_t carriedStat(const gameContent& content, const carriedItem& item, std::uint32_t stat) {
  const ownedItem owned{.ID = 0,
                        .Type = item.Type,
                        .Template = item.Template,
                        .Quality = item.Quality,
                        .Slot = item.Slot,
                        .Count = item.Count,
                        .Ammo = 0};
  return templateStat(content, owned, stat);
}

std::int32_t wrapAdd(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrapMul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

void putFloat(std::vector<std::uint8_t>& out, std::size_t at, float v) {
  // The most significant byte goes first, and out must already reach at + 4.
  std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
}

}  // namespace

movementTables movementTablesOf(const worldServices& services) { return {gameTables(services), *services.statTables}; }

std::vector<carriedItem> carriedItems(const character& c) {
  std::vector<carriedItem> items;
  if (!c.inventory) return items;
  items.reserve(c.inventory->Items.size());
  for (const ownedItem& i : c.inventory->Items)
    items.push_back({.Slot = i.Slot, .Type = i.Type, .Template = i.Template, .Quality = i.Quality, .Count = i.Count});
  return items;
}

playerMovement& movementOf(character& c) {
  if (!c.movement) c.movement = box<playerMovement>::of();
  return *c.movement;
}

bool wearsVehicle(std::span<const carriedItem> items) {
  return std::ranges::any_of(items, [](const carriedItem& i) {
    return i.Slot == 1 && i.Type == gearIdentity &&
           ((i.Template == flyingVehicleTemplate && i.Quality == flyingVehicleQuality) ||
            (i.Template == groundVehicleTemplate && i.Quality == groundVehicleQuality));
  });
}

bool flyingState(const character& c, std::span<const carriedItem> items) {
  // Once the record is prepared, the mode alone answers; the worn vehicle counts just before that.
  if (c.movement && c.movement->components[0] != modeUnprepared) return c.movement->components[0] == modeFly;
  return std::ranges::any_of(items, [](const carriedItem& i) {
    return i.Slot == 1 && i.Type == gearIdentity && i.Template == flyingVehicleTemplate &&
           i.Quality == flyingVehicleQuality;
  });
}

bool flyingState(const character& c) {
  if (c.movement && c.movement->components[0] != modeUnprepared) return c.movement->components[0] == modeFly;
  return flyingState(c, carriedItems(c));
}

bool hasRootEffect(const movementTables& t, const character& c) {
  for (const activeNano& n : c.activeNanos) {
    const Item* program = t.content.nano(n.program);
    if (!program) continue;
    for (const ItemSection& section : program->Sections) {
      if (section.Type != 2 || section.Subtype != 0 || !section.Functions) continue;
      for (const ItemFunction& f : *section.Functions) {
        // The bit of value 4 in the first argument marks the root: 6 counts, 3 does not.
        if (f.ID == movementFlagFunction && !f.Arguments.empty() && f.Arguments[0].Integer &&
            (*f.Arguments[0].Integer & 4) != 0) {
          return true;
        }
      }
    }
  }
  return false;
}

std::uint32_t statOrientation(const movementTables& t, const character& c) {
  return static_cast<std::uint32_t>(statBonus(t, c, 197));
}

void prepare(const movementTables& t, playerMovement& m, const character& c, wallTime time) {
  if (m.components[0] == modeUnprepared) {
    prepare(t, m, c, time, carriedItems(c));
  } else if (m.updatedAt == wallTime{}) {
    m.updatedAt = time;
  }
}

void prepare(const movementTables& t, playerMovement& m, const character& c, wallTime time,
             std::span<const carriedItem> items) {
  if (m.components[0] == modeUnprepared) {
    // Must be asked before the components are set: afterwards flyingState would answer from the
    // mode just written to the character's record, not from the worn vehicle.
    bool flying = flyingState(c, items);
    m.components = initialComponents;
    if (c.running) m.components[0] = modeRun;
    // Flight wins over deep water, deep water over sitting, and sitting over running or walking.
    if (flying) {
      m.components[0] = modeFly;
      m.orientation = 4;
    } else if (m.deepWater) {
      m.components[0] = modeSwim;
    } else if (c.sitting) {
      m.components[0] = modeSit;
    }
    m.direction = 1;
    m.previousPosition = c.position;
    m.carriedMass = carriedMass(t.content, items);
  }
  if (m.updatedAt == wallTime{}) m.updatedAt = time;
}

bool admits(const playerMovement& m, std::uint32_t a) {
  auto oneOf = [a](std::initializer_list<std::uint32_t> codes) { return std::ranges::find(codes, a) != codes.end(); };
  // True for backward movement as well, as actions 1 and 3 both set component 1 to 3.
  bool movingForward = m.components[1] == 3;
  switch (m.components[0]) {
    case modeRooted:
      return oneOf({9, 10, 11, 12, 14, 34});
    case modeWalk:
      return a != 22 && a != 33 && (a != 28 || !movingForward);
    case modeRun:
      return a != 23 && (a != 28 || !movingForward);
    case modeSwim:
      return !oneOf({5, 7, 13, 22, 23, 26, 27, 28, 29, 32, 35});
    case 5:
      return a != 13;
    case modeFly:
      return a != 26 && a != 28;
    case modeSit:
      return oneOf({9, 10, 11, 12, 24, 26, 33});
    default:
      return true;
  }
}

namespace {

// Action 21: root the character where it is, out of flight.
void root(const movementTables& t, character& c, playerMovement& m) {
  std::uint8_t before = m.components[0];
  m.components[0] = modeRooted;
  if (m.speed != 0) stopVelocity(m);
  if (before == modeFly) {
    // The mode is changed first, so flyingState is already false when the raised place is
    // resolved.
    placePosition(t, c, {c.position[0], c.position[1] + 0.1f, c.position[2]});
    m.vertical = 0;
    m.orientation = statOrientation(t, c);
  }
  m.direction = 1;
  // Components 1, 3 and 7 keep their state here; restrictMovement clears them with action 19
  // beforehand.
  m.forward = m.strafe = m.turn = 0;
}

// The row of one action; false when its condition does not hold.
bool applyAction(const movementTables& t, character& c, playerMovement& m, std::uint32_t a,
                 const std::array<std::uint8_t, 10>& saved) {
  auto& k = m.components;
  switch (a) {
    case 1:
    case 3: {
      std::uint8_t way = a == 1 ? 1 : 2;
      std::int32_t direction = a == 1 ? 1 : -1;
      // Taken from rest or from the opposite way; a repeat of the same action is refused.
      if (!(k[1] == 1 || (k[1] == 3 && k[2] != way))) return false;
      // A reversal starts from standstill, while a body already set to this direction keeps its
      // velocity.
      if (m.direction != direction) stopVelocity(m);
      m.direction = direction;
      m.forward = static_cast<float>(direction);
      k[1] = 3;
      k[2] = way;
      if (a == 1 && m.turn != 0) m.turn = std::copysign(1.5f, m.turn);
      return true;
    }
    case 2:
    case 4: {
      // A stop ends just its own way: action 2 is refused during a backward movement.
      if (!(k[1] == 3 && k[2] == (a == 2 ? 1 : 2))) return false;
      m.forward = 0;
      stopVelocity(m);
      k[1] = 1;
      k[2] = 0;
      if (a == 4) {
        m.direction = 1;
      } else if (m.turn != 0) {
        m.turn = std::copysign(3.5f, m.turn);
      }
      return true;
    }
    case 5:
    case 7: {
      std::uint8_t way = a == 5 ? 4 : 3;
      if (!(k[3] == 1 || (k[3] == 3 && k[4] != way))) return false;
      // Fixed when the strafe starts; a later change of the run speed does not reach it until the
      // next start.
      float s = strafeSpeed(t, c);
      m.strafe = a == 5 ? s : -s;
      k[3] = 3;
      k[4] = way;
      return true;
    }
    case 6:
    case 8:
      if (!(k[3] == 3 && k[4] == (a == 6 ? 4 : 3))) return false;
      m.strafe = 0;
      k[3] = 1;
      k[4] = 0;
      return true;
    case 9:
    case 11: {
      // Radians per second: 3.5 at rest and 1.5 on the move. Actions 1 and 2 switch between the
      // two while a turn is held.
      float rate = k[1] == 1 ? 3.5f : 1.5f;
      m.turn = a == 9 ? rate : -rate;
      k[7] = 5;
      k[8] = a == 9 ? 4 : 3;
      return true;
    }
    case 10:
    case 12:
      if (!(k[7] == 5 && k[8] == (a == 10 ? 4 : 3))) return false;
      m.turn = 0;
      k[7] = 1;
      k[8] = 0;
      return true;
    case 13:
      // There is no second jump before action 14 ends the first, except in flight, where 14 leaves
      // the component at 4.
      if (k[9] == 4 && k[0] != modeFly) return false;
      k[9] = 4;
      jump(t, c);
      return true;
    case 14:
      if (k[9] != 4) return false;
      if (k[0] != modeFly) k[9] = 1;
      return true;
    case 19: {
      std::uint8_t mode = k[0];
      k = initialComponents;
      k[0] = mode;
      if (m.speed != 0) stopVelocity(m);
      m.direction = 1;
      m.forward = m.strafe = m.turn = 0;
      return true;
    }
    case 20:
      return true;
    case 21:
      root(t, c, m);
      return true;
    case 33:
      // Standing up under a root effect leads into the rooted mode, because a character that was
      // sitting when the effect came could not be rooted then.
      if (hasRootEffect(t, c)) {
        root(t, c, m);
        return true;
      }
      c.sitting = false;
      if (k[0] == modeSit) k[0] = groundMode(c);
      return true;
    case 22:
    case 23:
      c.running = a == 23;
      if (k[0] == modeFly) {
        leaveFlight(t, c);
        if (a == 22) m.orientation = statOrientation(t, c);
      } else {
        k[0] = groundMode(c);
      }
      return true;
    case 24:
      k[0] = modeSwim;
      if (saved[3] != 1) m.strafe = 0;
      m.vertical = 0;
      return true;
    case 26:
      k[0] = modeSneak;
      return true;
    case 28:
      if (k[1] == 3 || k[3] == 3 || k[7] == 5 || k[0] == modeFly) return false;
      c.sitting = true;
      k[0] = modeSit;
      if (m.speed != 0) stopVelocity(m);
      return true;
    case 31:
    case 32:
    case 34:
      k[0] = groundMode(c);
      if (a == 34) c.sitting = false;
      return true;
    default:
      // Codes without a row succeed and leave their trace in component 5 alone.
      return true;
  }
}

}  // namespace

bool action(const movementTables& t, character& c, std::uint32_t a) {
  playerMovement& m = movementOf(c);
  // Passing the record's own time leaves an unset clock unset, so preparing for an action does not
  // start the timing.
  prepare(t, m, c, m.updatedAt);
  if (!admits(m, a)) return false;
  const std::array<std::uint8_t, 10> saved = m.components;
  if (!applyAction(t, c, m, a, saved)) return false;
  // Component 5 takes the strafe state from before the action. Action 19 has just reset the
  // components and 20 changes none, so neither writes it.
  if (a != 19 && a != 20) m.components[5] = saved[3];
  return true;
}

float runningMovementSpeed(const movementTables& t, const character& c, bool backward) {
  float v = c.npc ? 100.0f : static_cast<float>(baseStats(t.stats, c).Speed.RunSpeed);
  v += static_cast<float>(statBonus(t, c, 156));
  v = woundedRunSpeed(t, c, v);
  // With v at 500 this gives 14.5 in flight, 4.75 backward and 6.5 forward. Flight ignores the
  // backward flag.
  float speed = flyingState(c) ? 12 + 0.005f * v : backward ? 3 + 0.0035f * v : 4 + 0.005f * v;
  return std::clamp(speed, 0.1f, 15.0f);
}

float swimmingMovementSpeed(const movementTables& t, const character& c) {
  std::int32_t skill = effectiveSkill(t.stats, c, 138, baseStats(t.stats, c).Body.Swimming, skillWeights(t.stats, 138));
  return std::max(0.1f, 1 + 0.005f * static_cast<float>(skill));
}

float strafeSpeed(const movementTables& t, const character& c) {
  float v = static_cast<float>(baseStats(t.stats, c).Speed.RunSpeed) + static_cast<float>(statBonus(t, c, 156));
  v = woundedRunSpeed(t, c, v);
  // A v of 500 gives 3.25, half of what running forward adds per point.
  return std::min(15.0f, 2 + 0.0025f * v);
}

std::vector<std::uint8_t> vehicleState(const movementTables& t, const character& c) {
  // Prepared on a copy, so asking for the state changes nothing of the character.
  playerMovement m = c.movement ? *c.movement : playerMovement{};
  prepare(t, m, c, m.updatedAt);
  // Velocity takes bytes 0 to 11, the components 12 to 21, the gait byte 25 and the inputs 26 to
  // 41. An NPC's form ends after 28 bytes and leaves the velocity zero.
  std::vector<std::uint8_t> out(c.npc ? 28 : 42, 0);
  if (!c.npc) {
    for (int i = 0; i < 3; ++i) putFloat(out, 4 * i, m.velocity[i]);
  }
  std::ranges::copy(m.components, out.begin() + 12);
  out[25] = c.running ? 3 : 2;
  if (!c.npc) {
    putFloat(out, 26, m.forward);
    putFloat(out, 30, m.strafe);
    putFloat(out, 34, m.turn);
    putFloat(out, 38, m.vertical);
  }
  return out;
}

float bodyMass(std::uint16_t appearance) {
  static constexpr std::array<std::array<std::uint16_t, 4>, 8> masses{{
      {0, 0, 0, 0},
      {0, 0, 80, 70},
      {0, 0, 75, 65},
      {0, 0, 75, 60},
      {0, 100, 0, 0},
      {0, 100, 0, 0},
      {0, 0, 0, 0},
      {0, 0, 0, 0},
  }};
  // Three bits and two bits keep both indices inside the table: appearance 272 gives row 1, column
  // 2, and so a mass of 0.08.
  unsigned breed = (appearance >> 4) & 7;
  unsigned sex = (appearance >> 7) & 3;
  float body = static_cast<float>(masses[breed][sex]) * 0.001f;
  // A zero entry becomes 10, so integrateForce has a mass to divide by.
  return body == 0 ? 10.0f : body;
}

std::int32_t carriedMass(const gameContent& content, std::span<const carriedItem> items) {
  std::int32_t sum = 0;
  for (const carriedItem& item : items) {
    if (item.Slot < 64 || isPortableContainer(content, item.Type, item.Template)) continue;
    std::int32_t mass = carriedStat(content, item, 2);
    std::int32_t energy = carriedStat(content, item, 212);
    if (energy < 1 || energy == 1'234'567'890) energy = 1;
    // Multiplied before dividing, so small masses are not lost: count 50, mass 20 and energy 100
    // add 10, where 20 / 100 alone would give 0.
    sum = wrapAdd(sum, wrapMul(item.Count, mass) / energy);
  }
  return sum;
}

std::pair<std::int32_t, float> movementMass(const movementTables& t, const character& c) {
  // The carried part is still unscaled and advanceMovement multiplies it by 0.001, while bodyMass
  // has already done so for table entries.
  return {carriedMass(t.content, carriedItems(c)), bodyMass(c.appearance)};
}

}  // namespace qv
