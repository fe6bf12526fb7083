#pragma once
// Identities of new items and NPCs, reserved without locks from two shared
// counters so that zones running in parallel never hand out the same one.
// A reservation is only a number: it becomes real when the write using it
// commits, and one whose write failed is simply never used again.
#include "task/error.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qv {

inline constexpr std::uint32_t firstNPCID = 1'000'000;
inline constexpr std::uint32_t itemIDLimit = 4'294'967'295u;
inline constexpr std::uint32_t npcIDLimit = 4'294'967'294u;

// The highest item and NPC identities handed out so far.
struct worldIdentities {
  std::atomic<std::uint32_t> items{0};
  std::atomic<std::uint32_t> npcs{0};
};

// "entity identities exhausted" (compare with `is`).
const error& identitiesExhausted();

// Reserves `count` consecutive identities above both the counter and `floor`,
// none above `limit`; answers the first. Exhaustion leaves the counter as it was.
result<std::uint32_t> reserveIdentities(std::atomic<std::uint32_t>& counter, std::uint32_t floor, std::uint32_t count,
                                        std::uint32_t limit);

// The NPC floor for the server's next free NPC id: the larger of nextNPC and
// 1000000, minus 1.
std::uint32_t npcFloor(std::uint32_t nextNPC);

// Counters seeded from the highest item id known at start and the next free NPC id.
std::shared_ptr<worldIdentities> newWorldIdentities(std::uint32_t nextItem, std::uint32_t nextNPC);

// `count` item ids above nextItem (reserveItems of server).
result<std::uint32_t> reserveItems(worldIdentities& ids, std::uint32_t nextItem, std::uint32_t count);
// One NPC id (reserveNPC of server).
result<std::uint32_t> reserveNPC(worldIdentities& ids, std::uint32_t nextNPC);

}  // namespace qv
