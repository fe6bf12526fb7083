#pragma once
// The NPC subsystem's value types that the zone state holds and the stored
// NPC state reads: motion, corpse and pet ownership. Behaviour that changes
// them lives with the NPC rules; these are plain values.
#include "items/inventory.hpp"
#include "task/clock.hpp"
#include "task/signal.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

struct NPCGroup;
struct NPCCombatProfile;
struct gameContent;
struct character;

// One route search handed to a navigation worker. The zone writes it before
// queueing it and reads `route` only after `done` is closed; the worker
// touches nothing else of the zone.
struct navigationJob {
  std::shared_ptr<const character> actor;  // the NPC's copy at queueing, with its own view of the scene
  std::array<float, 3> destination{};
  qv::signal cancel;                        // closed by the zone to abandon the job
  qv::signal done;                          // closed by the worker once `route` is set
  std::vector<std::array<float, 3>> route;  // empty: no route
};

// The movement state of a mobile NPC or pet.
struct npcMotion {
  bool roaming = false;
  std::array<float, 3> home{};
  std::array<float, 3> destination{};
  wallTime nextMove{};
  bool moving = false;
  bool returning = false;
  std::vector<std::array<float, 3>> route{};    // waypoints still ahead, the next one first
  wallTime routeRetry{};                        // no new route is asked for before it
  std::shared_ptr<navigationJob> navigation{};  // the route request in flight
};

// A dead NPC's corpse; `items` are its loot, `Slot` being the corpse slot.
struct npcCorpse {
  std::uint32_t looter = 0;
  std::uint32_t team = 0;
  std::vector<ownedItem> items{};
  std::uint32_t credits = 0;
  wallTime expiresAt{};
  std::uint32_t lootOrder = 0;
};

// The ownership of a pet character.
struct ownedPet {
  std::uint32_t owner = 0;
  std::uint32_t program = 0;  // the summoning nano program
  wallTime expiresAt{};       // zero for a permanent pet
  bool paused = false;
};

// The facing an NPC of `group` spawns with: for a fixed spawn whose first
// angle is a degrees, (0, sin(a·π/360), 0, cos(a·π/360)); otherwise the
// identity. A null group is the identity.
std::array<float, 4> npcSpawnRotation(const NPCGroup* group);

// The combat profile of monster `monsterData` at `level` for the NPCs of group
// `groupID`: none when the group is unknown, has no profile at that level or
// does not support it. Points into the content, read-only for its life.
const NPCCombatProfile* npcCombatProfile(const gameContent& content, const std::string& groupID,
                                         std::uint32_t monsterData, std::uint16_t level);

}  // namespace qv
