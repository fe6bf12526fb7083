#include "item_rules/item_ticks.hpp"
#include "stats/stat_ids.hpp"

#include "combat/skill_locks.hpp"
#include "movement/sneaking.hpp"
#include "protocol/message_packet.hpp"
#include "world/combat_outbox.hpp"

namespace qv {

namespace {

// Closes an implant-change window that has run out. The stored end and the
// saved profile keep the past time, which counts as closed everywhere.
void closeImplantWindow(const std::shared_ptr<worldClient>& client, character& c, wallTime now, combatOutbox& outbox) {
  if (c.implantChangesUntil == wallTime{} || now < c.implantChangesUntil) return;
  c.implantChangesUntil = wallTime{};
  queuePacket(outbox, client, sharePacket(characterStatPacket(c.id, featureStat, features(c, now))));
}

}  // namespace

void advanceItemEffects(server& zone, wallTime now, actionSlice part) {
  combatOutbox outbox;
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->ready || client->loading || !part.has(client->id)) continue;
    const auto found = zone.characters.find(client->id);
    if (found == zone.characters.end() || !found->second) continue;
    expireSkillLocks(client, *found->second, now, outbox);
    closeImplantWindow(client, *found->second, now, outbox);
  }
  sendCombatUpdates(zone, outbox);
}

}  // namespace qv
