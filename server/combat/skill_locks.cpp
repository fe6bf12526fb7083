/*
 * Keeps the skills a player has to wait for, as a map from skill to the time its lock ends.
 * lockSkill stores a lock and then tells the client, expireSkillLocks removes those that ran out,
 * and loadSkillLocks brings the stored ones back. The characters must be loaded before
 * loadSkillLocks runs, since it passes over rows of players it does not find.
 */
#include "combat/skill_locks.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"

#include "database/player_write.hpp"
#include "database/world_reads.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "world/character_stats.hpp"
#include "world/world_services.hpp"

#include <array>
#include <chrono>
#include <cmath>

namespace qv {

namespace {

std::vector<std::uint8_t> actionPacket(std::uint32_t player, const std::array<std::uint32_t, 5>& words) {
  std::array<std::uint8_t, 20> body{};
  for (std::size_t i = 0; i < words.size(); ++i) putU32(body, 4 * i, words[i]);
  return messagePacket(characterActionMessage, characterIdentity, player, body);
}

}  // namespace

error skillLockWrite::persist(transaction& tx) { return writeSkillLock(tx, lock.Player, lock.Skill, lock.Until); }

std::int32_t skillLockSeconds(const server& zone, const character& c, std::int32_t base) {
  const statContent& t = *zone.statTables;
  // The bonuses are added and multiplied unsigned, so an overflow wraps instead of being
  // undefined.
  const auto bonus = static_cast<std::uint32_t>(equipmentBonus(t, c, skillLockBonusStat)) +
                     static_cast<std::uint32_t>(nanoBonus(t, c, skillLockBonusStat));
  // A signed 32-bit product, as the client computes it.
  const auto product = static_cast<std::int32_t>(static_cast<std::uint32_t>(base) * bonus);
  // The bonus is a percentage, and 0.01f is slightly less than 0.01. A base of 60 with a bonus of
  // -20 gives 48, but with 20 it gives 71, because 71.9999997 is cut off.
  return static_cast<std::int32_t>(std::trunc(base + product * static_cast<double>(0.01f)));
}

std::vector<std::uint8_t> skillLockPacket(std::uint32_t player, std::uint32_t skill, std::uint32_t seconds) {
  return actionPacket(player, {skillLockAction, 0, 0, skill, seconds});
}

std::vector<std::uint8_t> skillLockEndPacket(std::uint32_t player, std::uint32_t skill) {
  // The skill is the last word here, while the lock packet has it one word earlier.
  return actionPacket(player, {skillLockEndAction, 0, 0, 0, skill});
}

error lockSkill(server& zone, character& player, std::uint32_t skill, std::int32_t base, wallTime now,
                combatOutbox& outbox) {
  const wallTime until = now + std::chrono::seconds(skillLockSeconds(zone, player, base));
  skillLockWrite write(skillLockUpdate{.Player = player.id, .Skill = skill, .Until = until});
  // The write comes first, so if it fails neither the map nor the client learns of the lock.
  if (error err = commitWrite(zone, write)) return err;
  player.skillLocks[skill] = until;
  // The client gets the plain base, not the adjusted seconds that `until` was made from.
  if (auto client = zone.clients.find(player.id); client != zone.clients.end() && client->second)
    queuePacket(outbox, client->second,
                sharePacket(skillLockPacket(player.id, skill, static_cast<std::uint32_t>(base))));
  return {};
}

void expireSkillLocks(const std::shared_ptr<worldClient>& client, character& player, wallTime now,
                      combatOutbox& outbox) {
  for (auto lock = player.skillLocks.begin(); lock != player.skillLocks.end();) {
    // A lock is over at the very moment it ends. Erasing returns the next entry, so the iterator
    // advances only for locks that stay.
    if (now < lock->second) {
      ++lock;
      continue;
    }
    queuePacket(outbox, client, sharePacket(skillLockEndPacket(player.id, lock->first)));
    lock = player.skillLocks.erase(lock);
  }
}

error loadSkillLocks(server& s) {
  if (!s.db) return databaseClosed();
  const wallTime now = s.clock->wallNow();
  return forEachSkillLock(*s.db, [&](const statement& row) -> error {
    std::uint32_t player = 0, skill = 0;
    wallTime until{};
    if (error err = row.scan(player, skill, until)) return err;
    // Locks that ended in the meantime are passed over, so no end packet follows for them.
    if (!(now < until)) return {};
    auto c = s.characters.find(player);
    if (c == s.characters.end() || !c->second) return {};
    c->second->skillLocks[skill] = until;
    return {};
  });
}

}  // namespace qv
