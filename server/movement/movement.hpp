#pragma once
// The server's own copy of how a character moves (`playerMovement`): its
// preparation, the state machine of the client's action codes, the speeds,
// the movement block of character messages and the body and carried mass.
// Everything runs on the zone task that owns the character.
#include "geometry/model_sphere.hpp"
#include "world/state.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace qv {

struct gameContent;
struct Item;
struct statContent;
struct worldServices;

// Movement modes (component 0).
inline constexpr std::uint8_t modeUnprepared = 0;
inline constexpr std::uint8_t modeRooted = 1;
inline constexpr std::uint8_t modeWalk = 2;
inline constexpr std::uint8_t modeRun = 3;
inline constexpr std::uint8_t modeSwim = 4;
inline constexpr std::uint8_t modeSneak = 6;
inline constexpr std::uint8_t modeFly = 7;
inline constexpr std::uint8_t modeSit = 8;

inline constexpr float walkSpeed = 1.5f;

struct playerMovement {
  vec3 velocity{};
  vec3 previousPosition{};
  wallTime updatedAt{};  // the zero time: not yet stamped
  float forward = 0;
  float strafe = 0;
  float turn = 0;
  float vertical = 0;
  std::int32_t direction = 1;
  // mode, forward state and direction, strafe state and direction, strafe
  // state before the last action, reserved, turn state and direction, jump
  std::array<std::uint8_t, 10> components{};
  std::int32_t carriedMass = 0;
  float speed = 0;
  vec3 normal{0, 1, 0};
  float verticalVelocity = 0;
  float jumpHeight = 0;
  float fallHeight = 0;
  bool falling = false;
  bool deepWater = false;
  std::uint32_t orientation = 0;  // 0 upright, 4 free (flight), else as the client sent it
  bool operator==(const playerMovement&) const = default;
};

// A character's collision sphere and what sizes it.
struct playerCollisionBody {
  std::uint32_t mesh = 0;  // 0: not built yet
  float scale = 1;
  collisionSphere sphere;  // the model's sphere at the current size
  std::uint32_t form = 0;  // monster id of a worn shape change
  std::int32_t base = 100;
  std::int32_t bonus = 0;
  bool operator==(const playerCollisionBody&) const = default;
};

// The read-only tables the movement rules look things up in: playfield,
// item and nano records, and the stat model's tables.
struct movementTables {
  const gameContent& content;
  const statContent& stats;
};
// The process-wide game content with the services' stat tables.
movementTables movementTablesOf(const worldServices& services);

// One item as the movement rules see it.
struct carriedItem {
  std::uint32_t Slot = 0;
  std::uint32_t Type = 0;
  std::uint32_t Template = 0;
  std::uint32_t Quality = 0;
  std::uint16_t Count = 0;
};
// The items of the character's equipment and general inventory, in order.
std::vector<carriedItem> carriedItems(const character& c);

// Whether a vehicle (ground or flying) is worn in slot 1.
bool wearsVehicle(std::span<const carriedItem> items);

// The character's movement, made (unprepared) on first use.
playerMovement& movementOf(character& c);

// Makes an unprepared movement usable and stamps an unset time; `items`
// are the character's (`carriedItems`).
void prepare(const movementTables& t, playerMovement& m, const character& c, wallTime time,
             std::span<const carriedItem> items);
void prepare(const movementTables& t, playerMovement& m, const character& c, wallTime time);
// Whether the movement's mode accepts the action.
bool admits(const playerMovement& m, std::uint32_t action);
// Applies one action code to the character's movement; true when it took effect.
bool action(const movementTables& t, character& c, std::uint32_t action);

// Mode 7, or while unprepared the flying vehicle in slot 1.
bool flyingState(const character& c, std::span<const carriedItem> items);
bool flyingState(const character& c);
// Whether any active nano of the character roots it.
bool hasRootEffect(const movementTables& t, const character& c);
// The orientation mode worn items and nanos give (stat 197).
std::uint32_t statOrientation(const movementTables& t, const character& c);

float runningMovementSpeed(const movementTables& t, const character& c, bool backward);
float swimmingMovementSpeed(const movementTables& t, const character& c);
float strafeSpeed(const movementTables& t, const character& c);

// The movement block of character messages: 42 bytes for a player, 28 for an NPC.
std::vector<std::uint8_t> vehicleState(const movementTables& t, const character& c);

// Body mass of an appearance word: by breed and sex, 10 where the table has none.
float bodyMass(std::uint16_t appearance);
// The carried mass of items: every stack outside equipment and containers.
std::int32_t carriedMass(const gameContent& content, std::span<const carriedItem> items);
// (carried mass, body mass) of the character.
std::pair<std::int32_t, float> movementMass(const movementTables& t, const character& c);

}  // namespace qv
