// The snake jab on the fought NPC: checked, rolled, stored (the nano cost,
// the lock and the target's outcome in one batch), then answered.
#include "combat/snake_jab.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"

#include "combat/damage.hpp"
#include "combat/damage_outcome.hpp"
#include "combat/fights.hpp"
#include "combat/skill_locks.hpp"
#include "combat/threat.hpp"
#include "gamedata/load.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/equipment_rules.hpp"
#include "item_rules/item_uses.hpp"
#include "item_rules/use_message.hpp"
#include "items/equipment.hpp"
#include "items/item_templates.hpp"
#include "items/requirements.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "world/character_stats.hpp"
#include "world/combat_outbox.hpp"
#include "world/output.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <chrono>

namespace qv {

namespace {

constexpr std::uint32_t jabTemplate = 117610;
constexpr std::uint32_t jabSkill = 100;  // Martial Arts
constexpr std::int32_t jabLockSeconds = 10;
constexpr std::uint32_t jabNanoCost = 2;
constexpr std::uint32_t jabDamageType = 91;
// The record must have exactly this many sections, which also makes reading the effect section by
// its index valid.
constexpr std::size_t jabSectionCount = 7;
constexpr std::size_t jabEffectSection = 3;

// Compares count, order and value, so a missing or additional argument fails as well.
bool jabIntegers(const ItemFunction& f, std::initializer_list<std::int32_t> values) {
  if (f.Arguments.size() != values.size()) return false;
  std::size_t i = 0;
  for (std::int32_t v : values)
    if (f.Arguments[i++].Integer != v) return false;
  return true;
}

// The jab's use requirements, answered for the attacker: nano above the
// value, no wieldable weapon below slot 16 (stat 274), the move's own stat
// 434; every other stat by the standard test.
bool jabRequirementsMet(const server& zone, const character& attacker, const ownedItem& item) {
  const gameContent& content = gameTables(zone);
  const statContent& t = *zone.statTables;
  // Requirements on these three stats are answered here because they depend on the jab itself. An
  // operator other than the one expected fails the requirement.
  const statTest test = [&](std::int32_t stat, std::int32_t value, std::int32_t op) -> statTestResult {
    switch (stat) {
      case 214:
        // Strictly above: a value of 1 refuses an attacker with 1 nano and accepts one with 2.
        return {op == requireGreater && std::int64_t{attacker.nano} > value, true};
      case 274: {
        if (op != requireEqual || value != 1) return {false, true};
        const bool armed =
            attacker.inventory && std::ranges::any_of(attacker.inventory->Items, [&](const ownedItem& i) {
              return i.Slot < 16 && isWieldableWeapon(content, i);
            });
        return {!armed, true};
      }
      case 434:
        // Passes on the requirement's own value of 10 without reading the attacker.
        return {op == requireEqual && value == 10, true};
      default:
        return meetsStatRequirement(t, attacker, stat, value, op);
    }
  };
  return requirementsMet(content, item, actionUse, test);
}

}  // namespace

// The effect in useSnakeJab is fixed in code, so the record is compared with it field by field. A
// record that differs anywhere is not treated as the jab, rather than being used with an effect it
// doesn't describe.
bool snakeJab(const gameContent& content, const ownedItem& item) {
  if (item.Type != plainItemIdentity || item.Template != jabTemplate || item.Quality != 1 || item.Count != 1)
    return false;
  const Item* record = content.item(jabTemplate);
  // The null test and the section count have to come before the section is indexed below.
  if (!record || record->Undecoded || record->Sections.size() != jabSectionCount) return false;
  const ItemSection& effect = record->Sections[jabEffectSection];
  if (effect.Type != 2 || effect.Subtype != 0 || !effect.Functions || effect.Functions->size() != 4) return false;
  const std::vector<ItemFunction>& f = *effect.Functions;
  for (const ItemFunction& fn : f) {
    if (fn.HeaderWords != std::array<std::uint32_t, 2>{0, 4} || fn.ArgumentHeader != 9 || !fn.Requirements.empty() ||
        fn.TickCount != 1 || fn.TickInterval != 0)
      return false;
  }
  // The numbers mirror the constants above: type 91, 2 nano, and skill 100 locked for 10 seconds.
  // Change them together, or the item stops being recognised or does something other than its
  // record says.
  return f[0].ID == statChangeFunction && f[0].Target == 14 && jabIntegers(f[0], {27, -2, -4, 91}) &&
         f[1].ID == statChangeFunction && f[1].Target == 2 && jabIntegers(f[1], {214, -2, -2, 0}) &&
         f[2].ID == skillLockFunction && f[2].Target == 2 && f[2].Arguments.size() == 3 &&
         f[2].Arguments[0].BytesHex == "09000000" && f[2].Arguments[1].Integer == 100 &&
         f[2].Arguments[2].Integer == 10 && f[3].ID == textMarkerFunction && f[3].Target == 2 &&
         f[3].Arguments.size() == 2 && f[3].Arguments[0].String == "Snake" && f[3].Arguments[1].Integer == 3;
}

// Runs in three stages. All checks come first and end in one refusal, then the outcome is rolled
// on a copy of the target and saved, and only then is the live target replaced and the result
// announced.
error useSnakeJab(server& zone, const std::shared_ptr<worldClient>& client, const ownedItem& item,
                  useMessageBytes message) {
  const auto self = zone.characters.find(client->id);
  if (self == zone.characters.end() || !self->second) return sendUseReply(zone, *client, message, false);
  // Held: the stored outcome replaces the live target.
  const std::shared_ptr<character> attackerHeld = self->second;
  character& attacker = *attackerHeld;
  std::shared_ptr<character> targetHeld;
  // A fighting id of 0 means that there is no target, which is refused below like the other cases.
  if (auto found = zone.characters.find(attacker.fighting); attacker.fighting != 0 && found != zone.characters.end())
    targetHeld = found->second;
  const wallTime now = zone.clock->wallNow();
  const gameContent& content = gameTables(zone);
  const statContent& t = *zone.statTables;

  // The null test stands first because the later conditions read through the pointer.
  bool usable = snakeJab(content, item) && targetHeld && targetHeld->npc && !targetHeld->pet &&
                attackableNPC(zone, *targetHeld) && targetHeld->health > 0 &&
                targetHeld->playfield == attacker.playfield && client->npcs.contains(targetHeld->id) &&
                !attacker.sitting && !ridesVehicle(attacker);
  // The lock is over at its exact end: with now equal to the stored time, the jab is usable.
  if (usable)
    if (auto lock = attacker.skillLocks.find(jabSkill); lock != attacker.skillLocks.end() && now < lock->second)
      usable = false;
  if (usable) {
    const character& target = *targetHeld;
    const vec3 a = currentPosition(zone, attacker, now), b = currentPosition(zone, target, now);
    const double dx = double{a[0]} - b[0], dy = double{a[1]} - b[1], dz = double{a[2]} - b[2];
    // The reach is measured between the bodies, not their centres: a template value of 3 and two
    // extents of 0.5 allow a distance of 4.
    const double reach =
        double(templateStat(content, item, 287)) + physicalExtent(zone, attacker) + physicalExtent(zone, target);
    // Compares squares, which saves the root: a reach of 4 is tested as 16 against the squared
    // distance. The visibility test comes last, so it is skipped when a requirement or the
    // distance already fails.
    usable = jabRequirementsMet(zone, attacker, item) && reach * reach >= dx * dx + dy * dy + dz * dz &&
             combatVisible(zone, attacker, target, now);
  }
  // Nothing has been rolled, spent or stored up to here, so a refusal needs no undoing.
  if (!usable) return sendUseReply(zone, *client, message, false);

  character& target = *targetHeld;
  // Stays 0 on a miss. The nano cost and the lock are still saved then, and the jab is still
  // announced.
  std::uint32_t damage = 0;
  if (itemAttackLands(zone, attacker, target, content.item(jabTemplate))) {
    const std::int64_t roll = combatRollOf(zone, 3);
    // Negative resistance counts as 0, so it can't add damage.
    const std::int64_t resistance = std::max<std::int64_t>(
        0, std::int64_t{equipmentBonus(t, target, jabDamageType)} + nanoBonus(t, target, jabDamageType));
    // A tenth of the resistance comes off, with 2 as the floor. A roll of 2 against a resistance
    // of 10 gives 2 + 2 - 1 = 3; against 25 it gives 2 + 2 - 2 = 2.
    const std::int64_t base = std::max<std::int64_t>(2, 2 + roll - resistance / 10);
    // The bonuses are added after the floor, so a negative one can still bring the hit under 2.
    // The next step holds the result between 0 and the target's health.
    const std::int64_t total =
        base + equipmentBonus(t, attacker, jabDamageBonusStat) + nanoBonus(t, attacker, jabDamageBonusStat);
    damage = static_cast<std::uint32_t>(std::min<std::int64_t>(std::max<std::int64_t>(total, 0), target.health));
  }
  character copy = prepareWeaponDamage(zone, attacker, target, damage, now);
  // The stored end uses the seconds after bonuses, while the client is told the base 10 seconds
  // further down.
  const wallTime lockEnd = now + std::chrono::seconds(skillLockSeconds(zone, attacker, jabLockSeconds));
  // The live target must stay untouched until this succeeds. On failure the function returns with
  // the prepared copy dropped and no reply sent.
  auto award = saveSnakeJab(zone, attacker, copy, jabNanoCost, jabSkill, lockEnd, now);
  if (!award) return award.error();
  // Keeps the state before the hit, which finishDamageEffects needs once the live target has been
  // overwritten.
  const character before = target;
  target = std::move(copy);

  // A failed reply is kept and not returned here: the outcome is already stored, so the other
  // updates still have to be queued. It is passed on with the final send.
  const error replied = sendUseReply(zone, *client, message, true);
  combatOutbox outbox;
  std::array<std::uint8_t, 36> used{};
  // Nine words of 4 bytes fill the 36 bytes exactly; adding one means enlarging the array.
  for (std::size_t i = 0; const std::uint32_t w : {jabTemplate, jabTemplate, 1u, 1u, 3u, useKind(message),
                                                   useTarget(message), characterIdentity, target.id})
    putU32(used, 4 * i++, w);
  queueCombat(zone, outbox, attacker, target,
              {messagePacket(equipmentActionMessage, characterIdentity, attacker.id, used)});
  if (damage > 0) {
    std::array<std::uint8_t, 8> hit{};
    // The hit is sent as a negative health change: 3 damage becomes 0xFFFFFFFD.
    putU32(hit, 0, static_cast<std::uint32_t>(-static_cast<std::int32_t>(damage)));
    putU32(hit, 4, jabDamageType);
    queueCombat(zone, outbox, target, target, {messagePacket(nanoDamageMessage, characterIdentity, target.id, hit)});
  }
  // Sent after a miss too, so the shown health is confirmed either way.
  queueHealthSnapshot(zone, outbox, target);
  queuePacket(outbox, client, sharePacket(skillLockPacket(attacker.id, jabSkill, jabLockSeconds)));
  queuePacket(outbox, client, sharePacket(characterStatPacket(attacker.id, nanoStat, attacker.nano)));
  finishDamageEffects(zone, attacker, target, now, outbox, before);
  // The outer value says that the save succeeded, the inner one whether it brought an award at
  // all.
  if (*award) applyExperienceAward(zone, **award, now, outbox);
  if (target.health == 0)
    queueCombat(zone, outbox, target, target, {characterActionPacket(target.id, {killedAction, 0, 0, 0, 5})});

  return sendCombatUpdatesAfterAnswer(zone, outbox, client, replied, now);
}

}  // namespace qv
