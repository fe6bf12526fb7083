// Resource kits: recognised from the records, used on the selected player,
// saved (inventory, the target's vitals and the skill lock) in one write
// before anything changes or is told.
#include "item_rules/resource_kit.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "combat/skill_locks.hpp"
#include "combat/threat.hpp"
#include "gamedata/load.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/equipment_rules.hpp"
#include "item_rules/inventory_messages.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/use_message.hpp"
#include "item_rules/used_items.hpp"
#include "items/item_templates.hpp"
#include "items/requirements.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "world/character_record.hpp"
#include "world/character_stats.hpp"
#include "world/combat_outbox.hpp"
#include "world/output.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qv {

namespace {
constexpr std::uint32_t userLockedSkill = 123;  // First Aid: the user's lock
constexpr std::uint32_t treatmentSkill = 124;
constexpr std::uint32_t nanoRechargeSkill = 131;
// These three are compared as text with an argument's `BytesHex`; a record with different bytes is
// not taken for a kit.
constexpr std::string_view kitLockBytes = "09000000";
constexpr std::string_view kitCheckBytes = "01000000";
constexpr std::string_view kitTextBytes = "0000000000000000000000000000000000000000";

// True when each listed argument exists and holds an integer. It must come before `kitInt`, which
// reads the value without a check.
bool kitIntegers(const ItemFunction& f, std::initializer_list<std::size_t> at) {
  return std::ranges::all_of(at, [&](std::size_t i) { return i < f.Arguments.size() && f.Arguments[i].Integer; });
}
std::int32_t kitInt(const ItemFunction& f, std::size_t i) { return *f.Arguments[i].Integer; }

// The amount at quality `c` between `a` at quality `d` and `b` at `e`:
// rounded half up, in double precision.
std::uint32_t kitAmountAt(std::uint32_t a, std::uint32_t b, std::uint32_t d, std::uint32_t e, std::uint32_t c) {
  // Equal qualities return here, which also keeps the divisions below from dividing by zero.
  if (a == b || d == e || c == d) return a;
  if (c == e) return b;
  const double cd = static_cast<double>(c), dd = static_cast<double>(d), ed = static_cast<double>(e);
  // From 10 at quality 1 to 20 at quality 11, quality 4 gives 10 + floor(3 + 0.5) = 13.
  if (a < b) return a + static_cast<std::uint32_t>(std::floor(double(b - a) * (cd - dd) / (ed - dd) + 0.5));
  // A falling range is counted up from the smaller end, so the unsigned difference cannot wrap and
  // halves still round up: from 15 at quality 1 to 10 at 11, quality 6 gives 10 + floor(2.5 + 0.5)
  // = 13.
  return b + static_cast<std::uint32_t>(std::floor(double(a - b) * (cd - ed) / (dd - ed) + 0.5));
}

// Looks both ways: the character has a target of its own, or some fighter of the zone has it as
// target.
bool kitFighting(const server& zone, const character& c) {
  if (c.fighting != 0) return true;
  return std::ranges::any_of(zone.fighting, [&](const auto& f) { return f.second && f.second->fighting == c.id; });
}

std::shared_ptr<worldClient> kitClientOf(const server& zone, std::uint32_t id) {
  const auto found = zone.clients.find(id);
  return found == zone.clients.end() ? nullptr : found->second;
}

}  // namespace

// Accepts a record just when every function in its type 2 sections has a known form; one unknown
// function, argument or requirement refuses the whole record. That way no item is handled as a kit
// while part of its effect is left out.
std::optional<kitEffect> decodeResourceKit(const Item& record) {
  if (record.Kind() != plainItemIdentity || recordStat(&record, 76) != 0) return std::nullopt;
  // Both bits, 0x08 and 0x20, must be set: a value of 0x28 passes, 0x08 alone does not.
  const std::int32_t can = recordStat(&record, 30);
  if ((can & 0x08) == 0 || (can & 0x20) == 0 || recordStat(&record, 212) == 0) return std::nullopt;
  kitEffect kit;
  std::optional<std::uint32_t> checked;
  bool health = false, nano = false, lock = false, text = false;
  for (const ItemSection& section : record.Sections) {
    if (section.Type != 2) continue;
    // Subtype 0 holds the effects and subtype 10 the skill check; other section types are skipped
    // above, but another subtype refuses the record.
    if (section.Subtype != 0 && section.Subtype != 10) return std::nullopt;
    if (!section.Functions) continue;
    for (const ItemFunction& f : *section.Functions) {
      if (!f.Requirements.empty() || f.TickCount != 1 || f.TickInterval != 0) return std::nullopt;
      if (section.Subtype == 10) {
        if (f.ID != checkFunction || checked || f.Arguments.size() != 3 || !kitIntegers(f, {0, 1}) ||
            kitInt(f, 0) != 3 || f.Arguments[2].BytesHex != kitCheckBytes || (f.Target != 1 && f.Target != 3))
          return std::nullopt;
        // The skill that the check names is kept and compared with the locked skill after the
        // loop, since the sections may come in either order.
        checked = static_cast<std::uint32_t>(kitInt(f, 1));
        continue;
      }
      switch (f.ID) {
        case statChangeFunction: {
          if (f.Target != 3 || f.Arguments.size() != 4 || !kitIntegers(f, {0, 1, 2, 3})) return std::nullopt;
          const std::int32_t stat = kitInt(f, 0), low = kitInt(f, 1), high = kitInt(f, 2);
          // Amounts must be positive, so a maximum of 0 in the result can stand for a vital the
          // kit does not restore. Later code relies on this.
          if (low <= 0 || high < low || kitInt(f, 3) != 0) return std::nullopt;
          // `seen` falls to `nano` for any stat other than health; the next test then refuses
          // stats that are neither, as well as a second change of the same vital.
          bool& seen = stat == static_cast<std::int32_t>(healthStat) ? health : nano;
          if ((stat != static_cast<std::int32_t>(healthStat) && stat != static_cast<std::int32_t>(nanoStat)) || seen)
            return std::nullopt;
          seen = true;
          (stat == static_cast<std::int32_t>(healthStat) ? kit.healthMinimum : kit.nanoMinimum) =
              static_cast<std::uint32_t>(low);
          (stat == static_cast<std::int32_t>(healthStat) ? kit.healthMaximum : kit.nanoMaximum) =
              static_cast<std::uint32_t>(high);
          break;
        }
        // Accepted without adding anything to the kit.
        case quietFunction:
          if (f.Target != 3) return std::nullopt;
          break;
        case skillLockFunction:
          // One lock at most, with a positive duration.
          if (lock || f.Arguments.size() != 3 || f.Arguments[0].BytesHex != kitLockBytes || !kitIntegers(f, {1, 2}) ||
              kitInt(f, 2) <= 0)
            return std::nullopt;
          lock = true;
          kit.skill = static_cast<std::uint32_t>(kitInt(f, 1));
          kit.lockSeconds = static_cast<std::uint32_t>(kitInt(f, 2));
          break;
        case textFunction:
          if (text || f.Target != 3 || f.Arguments.size() != 2 || !f.Arguments[0].String ||
              f.Arguments[1].BytesHex != kitTextBytes)
            return std::nullopt;
          text = true;
          kit.text = *f.Arguments[0].String;
          break;
        default:
          return std::nullopt;
      }
    }
  }
  // Check and lock must name the same skill, and at least one vital must be restored. A missing
  // check counts as 0, which matches none of the three skills accepted below.
  if (checked.value_or(0) != kit.skill || (kit.healthMaximum == 0 && kit.nanoMaximum == 0)) return std::nullopt;
  const bool onSelected = recordStat(&record, selectedTargetStat) != 0;
  // The selected-target stat must fit the skill: a First Aid kit must not have it, a Treatment or
  // nano recharge kit must.
  if (kit.skill == userLockedSkill) return onSelected ? std::nullopt : std::optional(kit);
  if (kit.skill == treatmentSkill || kit.skill == nanoRechargeSkill)
    return onSelected ? std::optional(kit) : std::nullopt;
  return std::nullopt;
}

// Decodes the records at both ends of the item's quality range and works out the amounts for its
// own quality. Null means the item is no resource kit.
std::optional<kitEffect> resourceKit(const gameContent& content, const ownedItem& item) {
  if (item.Type != plainItemIdentity) return std::nullopt;
  const Item* record = content.item(item.Template);
  if (!record || record->Kind() != plainItemIdentity || !content.ItemQualitySupported(item.Template, item.Quality))
    return std::nullopt;
  const auto [lowID, highID] = templateIDs(content, item);
  const Item* lowRecord = content.item(lowID);
  if (!lowRecord) return std::nullopt;
  auto low = decodeResourceKit(*lowRecord);
  // With a single record there is nothing to interpolate, and its amounts stand as they are.
  if (!low || lowID == highID) return low;
  const Item* highRecord = content.item(highID);
  if (!highRecord) return std::nullopt;
  const auto high = decodeResourceKit(*highRecord);
  // Both ends must describe the same kit apart from the amounts: same skill, lock time and text,
  // and the same vitals restored. Otherwise amounts would be blended with a 0 that means absent.
  if (!high || high->skill != low->skill || high->lockSeconds != low->lockSeconds || high->text != low->text ||
      (high->healthMaximum != 0) != (low->healthMaximum != 0) || (high->nanoMaximum != 0) != (low->nanoMaximum != 0))
    return std::nullopt;
  const std::uint32_t d = recordQuality(lowRecord), e = recordQuality(highRecord), c = item.Quality;
  low->healthMinimum = kitAmountAt(low->healthMinimum, high->healthMinimum, d, e, c);
  low->healthMaximum = kitAmountAt(low->healthMaximum, high->healthMaximum, d, e, c);
  low->nanoMinimum = kitAmountAt(low->nanoMinimum, high->nanoMinimum, d, e, c);
  low->nanoMaximum = kitAmountAt(low->nanoMaximum, high->nanoMaximum, d, e, c);
  return low;
}

// Runs the item's use requirements, answering a few stats from live state and passing the rest to
// `meetsStatRequirement`.
bool itemUseRequirementsMet(const server& zone, const character& user, const character& target, const ownedItem& item) {
  const statContent& t = *zone.statTables;
  const character* subject = &user;
  const statTest test = [&](std::int32_t stat, std::int32_t value, std::int32_t op) -> statTestResult {
    // From this operator on, tests read the target instead of the user. `subject` lives outside
    // the lambda because the switch must last across calls, so the order in which requirements are
    // tested matters.
    if (op == requireMust) {
      subject = &target;
      return {true, true};
    }
    switch (stat) {
      // Stat 410 equal to 0 is met while the subject is not fighting.
      case 410:
        if (op == requireEqual && value == 0) return {!kitFighting(zone, *subject), true};
        return {false, false};
      // Stat 430 equal to 2 is met while the subject sits.
      case 430:
        if (op == requireEqual && value == 2) return {subject->sitting, true};
        return {false, false};
      // Met when the subject is the user. Addresses are compared, so it also holds after the
      // switch to the target when the kit is used on oneself.
      case 431:
        if (op == requireMapFlag && value == 35) return {subject == &user, true};
        return {false, false};
      default:
        return meetsStatRequirement(t, *subject, stat, value, op);
    }
  };
  return requirementsMet(gameTables(zone), item, actionUse, test);
}

// Checks the use, saves its outcome, answers the user and then tells the others. A refused use
// changes nothing and ends with the reply.
error useResourceKit(server& zone, const std::shared_ptr<worldClient>& client, std::size_t index,
                     useMessageBytes message, const kitEffect& kit) {
  const auto self = zone.characters.find(client->id);
  if (self == zone.characters.end() || !self->second || !self->second->inventory)
    return sendUseReply(zone, *client, message, false);
  // Held: the save may replace the table's entries.
  const std::shared_ptr<character> userHeld = self->second;
  character& user = *userHeld;
  const gameContent& content = gameTables(zone);
  const statContent& t = *zone.statTables;
  const wallTime now = zone.clock->wallNow();
  const auto used = usedItemAt(*client, *user.inventory, message, index);

  std::shared_ptr<character> targetHeld;
  if (client->selectedTarget[0] == characterIdentity)
    if (auto found = zone.characters.find(client->selectedTarget[1]); found != zone.characters.end())
      targetHeld = found->second;
  const std::shared_ptr<worldClient> targetClient = targetHeld ? kitClientOf(zone, targetHeld->id) : nullptr;
  // The target must be a living player on the user's playfield whose client is ready and done
  // loading. The order matters: `used` and `targetHeld` are tested before they are read.
  bool usable = used && usableFromPlace(*used) && targetHeld && !targetHeld->npc && targetHeld->health > 0 &&
                targetHeld->playfield == user.playfield && targetClient && targetClient->ready &&
                !targetClient->loading;
  character* holder = nullptr;
  if (usable) {
    character& target = *targetHeld;
    // The First Aid lock falls on the user, the other two on the target, so for those it is the
    // target's lock that blocks a further use.
    holder = kit.skill == userLockedSkill ? &user : &target;
    const auto locked = holder->skillLocks.find(kit.skill);
    const bool lockEnded = locked == holder->skillLocks.end() || !(now < locked->second);
    usable = lockEnded && itemUseRequirementsMet(zone, user, target, used->item);
    if (usable) {
      const vec3 from = currentPosition(zone, user, now), to = currentPosition(zone, target, now);
      const double dx = double(from[0]) - to[0], dy = double(from[1]) - to[1], dz = double(from[2]) - to[2];
      // The item's range is measured between bodies, not centres: a range of 3 and extents of 1
      // each reach a distance of 5, the limit included.
      const double reach = double(templateStat(content, used->item, rangeStat)) + physicalExtent(zone, user) +
                           physicalExtent(zone, target);
      usable = reach >= std::sqrt(dx * dx + dy * dy + dz * dz);
    }
  }

  if (usable) {
    character& target = *targetHeld;
    // The item is taken from a copy, so the user keeps it if the save fails.
    playerInventory next = *user.inventory;
    takeUsedItem(next, *used, false);
    const wallTime lockUntil =
        now + std::chrono::seconds(skillLockSeconds(zone, *holder, static_cast<std::int32_t>(kit.lockSeconds)));
    playerVitals after = vitals(target);
    const auto restored = [&](std::uint32_t current, std::uint32_t low, std::uint32_t high, std::uint32_t maximum) {
      // The + 1 makes the upper amount possible: 10 to 20 draws from 11 values. It is added in 64
      // bits, where even the widest range cannot wrap to 0.
      const std::uint64_t gain = low + zone.random->below(std::uint64_t{high - low} + 1);
      // The sum is made in 64 bits and capped before narrowing: 95 with a gain of 20 and a maximum
      // of 100 gives 100.
      return static_cast<std::uint32_t>(std::min<std::uint64_t>(maximum, current + gain));
    };
    if (kit.healthMaximum != 0)
      after.Health = restored(after.Health, kit.healthMinimum, kit.healthMaximum, maximumHealth(t, target));
    if (kit.nanoMaximum != 0)
      after.Nano = restored(after.Nano, kit.nanoMinimum, kit.nanoMaximum, maximumNano(t, target));
    if (error err = saveItemEffect(zone, user, target, std::move(next), after,
                                   skillLockUpdate{.Player = holder->id, .Skill = kit.skill, .Until = lockUntil}))
      return err;
  }

  // The result is held back instead of returned at once: the effect is already saved, so the other
  // clients must hear of it even if this reply failed.
  const error answered = sendUseReply(zone, *client, message, usable);
  if (!usable) return answered;

  // `usable` held, so the target, its client, the holder and the used item are all present from
  // here on.
  character& target = *targetHeld;
  const auto [low, high] = templateIDs(content, used->item);
  const std::uint32_t page = useKind(message), location = useTarget(message);
  combatOutbox outbox;
  std::array<std::uint8_t, 36> body{};
  // Nine words fill the 36 bytes; `i` advances by one word with each write.
  for (std::size_t i = 0;
       const std::uint32_t w : {low, high, used->item.Quality, 1u, 3u, page, location, characterIdentity, target.id})
    putU32(body, 4 * i++, w);
  queueCombat(zone, outbox, user, target, {messagePacket(equipmentActionMessage, characterIdentity, user.id, body)});
  if (kit.healthMaximum != 0) {
    if (kit.skill == userLockedSkill) queueHealthSnapshot(zone, outbox, target);
    else queueQuietHealth(zone, outbox, target);
  }
  // With a count of 1 or less the use took the last one, so the user's client is told to empty the
  // slot.
  if (used->item.Count <= 1)
    queuePacket(outbox, client,
                sharePacket(characterActionPacket(user.id, {emptySlotAction, page, location, low, high})));
  // The lock message goes to whoever carries the lock, which may be the user or the target;
  // without a client it is left out.
  if (auto holderClient = kitClientOf(zone, holder->id))
    queuePacket(outbox, holderClient, sharePacket(skillLockPacket(holder->id, kit.skill, kit.lockSeconds)));
  // Nano and the kit's text go to the target's client alone, unlike the item use above, which is
  // queued through `queueCombat`.
  if (kit.nanoMaximum != 0)
    queuePacket(outbox, targetClient, sharePacket(characterStatPacket(target.id, nanoStat, target.nano)));
  if (!kit.text.empty()) queuePacket(outbox, targetClient, sharePacket(feedbackPacket(target.id, kit.text)));

  return sendCombatUpdatesAfterAnswer(zone, outbox, client, answered, now);
}

}  // namespace qv
