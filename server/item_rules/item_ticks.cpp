#include "item_rules/item_ticks.hpp"

#include "combat/skill_locks.hpp"
#include "world/combat_outbox.hpp"

namespace qv {

namespace {

void closeImplantWindow(server&, const std::shared_ptr<worldClient>&, character&, wallTime, combatOutbox&) {
  // stand-in: replaced by the implant window of implants and clinics
}

}  // namespace

void advanceItemEffects(server& zone, wallTime now) {
  combatOutbox outbox;
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->ready || client->loading) continue;
    const auto found = zone.characters.find(client->id);
    if (found == zone.characters.end() || !found->second) continue;
    expireSkillLocks(client, *found->second, now, outbox);
    closeImplantWindow(zone, client, *found->second, now, outbox);
  }
  sendCombatUpdates(zone, outbox);
}

}  // namespace qv
