#include "database/identities.hpp"

#include <algorithm>

namespace qv {

const error& identitiesExhausted() {
  static const error e("entity identities exhausted");
  return e;
}

result<std::uint32_t> reserveIdentities(std::atomic<std::uint32_t>& counter, std::uint32_t floor, std::uint32_t count,
                                        std::uint32_t limit) {
  // A count of 0 reserves nothing and answers the identity after the base,
  // so features reserving for a list that may be empty need no special case.
  std::uint32_t loaded = counter.load();
  for (;;) {
    const std::uint32_t base = std::max(loaded, floor);
    if (base > limit || limit - base < count) return fail(identitiesExhausted());
    // On a lost race `loaded` is refreshed and the reservation starts again.
    if (counter.compare_exchange_weak(loaded, base + count)) return base + 1;
  }
}

std::uint32_t npcFloor(std::uint32_t nextNPC) { return std::max(nextNPC, firstNPCID) - 1; }

std::shared_ptr<worldIdentities> newWorldIdentities(std::uint32_t nextItem, std::uint32_t nextNPC) {
  auto ids = std::make_shared<worldIdentities>();
  ids->items.store(nextItem);
  ids->npcs.store(npcFloor(nextNPC));
  return ids;
}

result<std::uint32_t> reserveItems(worldIdentities& ids, std::uint32_t nextItem, std::uint32_t count) {
  return reserveIdentities(ids.items, nextItem, count, itemIDLimit);
}

result<std::uint32_t> reserveNPC(worldIdentities& ids, std::uint32_t nextNPC) {
  return reserveIdentities(ids.npcs, npcFloor(nextNPC), 1, npcIDLimit);
}

}  // namespace qv
