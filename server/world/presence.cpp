/*
 * Tracks which players' directory entries may be out of date and sends the differences in one
 * batch. Changes of target adjust the attacker counts and mark the players involved; publishing
 * later builds each marked player's entry from those counts and compares it with the last one
 * sent.
 */
#include "world/presence.hpp"

#include "database/identities.hpp"
#include "world/world_runtime.hpp"

namespace qv {

namespace {

bool isPlayer(std::uint32_t id) { return id != 0 && id < firstNPCID; }

}  // namespace

void publishPresence(zoneRuntime& rt, server& zone) {
  if (!zone.world) {
    rt.presenceDirty.clear();
    return;
  }
  std::vector<playerPresence> changed;
  for (const std::uint32_t id : rt.presenceDirty) {
    const auto found = rt.players.find(id);
    if (found == rt.players.end() || !found->second) {
      // Forgetting the last entry makes a player who returns to this zone be published again, even
      // if nothing differs.
      rt.presence.erase(id);
      continue;
    }
    const character& c = *found->second;
    // The side is the two bits from bit 9 up: an appearance of 1024 gives 2.
    playerPresence entry{id, c.name, static_cast<std::uint16_t>((c.appearance >> 9) & 3),
                         c.fighting != 0 || rt.incomingAttacks.contains(id)};
    const auto last = rt.presence.find(id);
    // Also absorbs duplicate marks, as the second pass finds the entry just stored.
    if (last != rt.presence.end() && last->second == entry) continue;
    rt.presence.insert_or_assign(id, entry);
    changed.push_back(std::move(entry));
  }
  rt.presenceDirty.clear();
  if (changed.empty()) return;
  presenceUpdate update{rt.shared_from_this(), std::move(changed), {}};
  // Copied out first because the update is moved into the send.
  const qv::signal stored = update.done;
  // Zones stop before the directory, so the send finds it serving.
  if (!zone.world->presence.send(std::move(update))) stored.wait();
}

void combatPresence(server& zone, const character& attacker, std::uint32_t target) {
  if (!zone.zone) return;
  zoneRuntime& rt = *zone.zone;
  if (isPlayer(attacker.id)) rt.presenceDirty.push_back(attacker.id);
  if (const auto entry = zone.fighting.find(attacker.id); entry != zone.fighting.end() && entry->second) {
    const std::uint32_t previous = entry->second->fighting;
    if (isPlayer(previous)) {
      if (const auto count = rt.incomingAttacks.find(previous); count != rt.incomingAttacks.end()) {
        // A count is erased on reaching zero, because publishing tests only whether the key
        // exists.
        if (count->second <= 1) {
          rt.incomingAttacks.erase(count);
        } else {
          --count->second;
        }
      }
      rt.presenceDirty.push_back(previous);
    }
  }
  // Choosing the same target again takes one off above and adds it back here, leaving the count
  // unchanged.
  if (isPlayer(target)) {
    ++rt.incomingAttacks[target];
    rt.presenceDirty.push_back(target);
  }
}

}  // namespace qv
