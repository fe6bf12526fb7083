// Map items: used up to set bits of the three map flag words (stats 470 to
// 472). Known from the template's shape alone.
#include "gamedata/load.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/equipment_rules.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/item_uses.hpp"
#include "item_rules/use_message.hpp"
#include "item_rules/used_items.hpp"
#include "items/item_templates.hpp"
#include "items/requirements.hpp"
#include "protocol/message_packet.hpp"
#include "world/output.hpp"
#include "protocol/identity_types.hpp"

namespace qv {

namespace {
// Compared for equality, not tested as a mask: 41 is 1 + 8 + 32, so a record with a further bit
// set is no map item.
constexpr std::uint32_t mapCan = 41;  // Carry, Use, Consume

// Checks number and kind of the arguments together, because mapUpload dereferences their integers
// right after.
bool integerMapArgs(const ItemFunction& f, std::size_t n) {
  if (f.Arguments.size() != n) return false;
  for (const ItemArgument& a : f.Arguments)
    if (!a.Integer) return false;
  return true;
}

}  // namespace

// Gathers the granted bits in one word per map flag stat, combined over the functions of the
// record. One function of another shape rejects the whole item, so an item is not used up for part
// of its effect.
std::optional<std::array<std::uint32_t, 3>> mapUpload(const gameContent& content, const ownedItem& item) {
  if (item.Type != plainItemIdentity) return std::nullopt;
  const Item* record = content.item(item.Template);
  if (!record || record->Kind() != plainItemIdentity || record->Undecoded || !record->Quality ||
      *record->Quality != item.Quality)
    return std::nullopt;
  if (recordStat(record, 30) != mapCan || recordStat(record, 212) != 1 || recordStat(record, 294) != 0)
    return std::nullopt;
  if (!uploadSectionsShaped(*record)) return std::nullopt;
  std::array<std::uint32_t, 3> flags{};
  for (const ItemSection& section : record->Sections) {
    if (!section.Functions) continue;
    for (const ItemFunction& f : *section.Functions) {
      if (f.Target != 2 || f.TickCount != 1 || f.TickInterval != 0 || !f.Requirements.empty()) return std::nullopt;
      std::uint32_t bits = 0;
      if (f.ID == statChangeFunction && integerMapArgs(f, 4)) {
        const std::int32_t d = *f.Arguments[1].Integer;
        // The second and third arguments must agree and the fourth must be 0. The value then
        // serves as a ready mask: 6 sets bits 1 and 2.
        if (*f.Arguments[2].Integer != d || *f.Arguments[3].Integer != 0) return std::nullopt;
        bits = static_cast<std::uint32_t>(d);
      } else if (f.ID == setBitFunction && integerMapArgs(f, 2)) {
        const std::int32_t e = *f.Arguments[1].Integer;
        // Checked before the shift, since shifting a 32-bit word by a negative count or by 32 and
        // more is undefined.
        if (e < 0 || e > 31) return std::nullopt;
        bits = 1u << e;
      } else {
        return std::nullopt;
      }
      const std::int32_t stat = *f.Arguments[0].Integer;
      if (stat < static_cast<std::int32_t>(firstMapFlagStat) || stat > static_cast<std::int32_t>(firstMapFlagStat) + 2)
        return std::nullopt;
      // The range check above keeps the index within 0 to 2. Stat 471 with bit 5 adds 32 to
      // flags[1].
      flags[static_cast<std::size_t>(stat) - firstMapFlagStat] |= bits;
    }
  }
  if (flags == std::array<std::uint32_t, 3>{}) return std::nullopt;
  return flags;
}

error uploadMap(server& zone, const std::shared_ptr<worldClient>& client, std::size_t index, useMessageBytes message,
                const std::array<std::uint32_t, 3>& flags) {
  const auto found = zone.characters.find(client->id);
  if (found == zone.characters.end() || !found->second || !found->second->inventory)
    return sendUseReply(zone, *client, message, false);
  // Shares ownership, so the character outlives this call even if it leaves the zone's map.
  const std::shared_ptr<character> held = found->second;
  character& c = *held;
  const auto used = usedItemAt(*client, *c.inventory, message, index);
  const Item* record = used ? gameTables(zone).item(used->item.Template) : nullptr;
  // A null record also covers an empty used, so the dereference after it is not reached without an
  // item.
  const bool granted =
      record && usableFromPlace(*used) && templateUseRequirementsMet(*record, statTestOf(*zone.statTables, c));
  if (granted) {
    // Flags and item change together on a copy; a failed save returns before the client is told of
    // success.
    playerInventory next = *c.inventory;
    for (std::size_t i = 0; i < flags.size(); ++i) next.MapFlags[i] |= flags[i];
    takeUsedItem(next, *used, true);
    if (error err = saveInventory(zone, c, std::move(next))) return err;
  }
  // A refusal ends here with the result of the reply, normally no error.
  if (error err = sendUseReply(zone, *client, message, granted); err || !granted) return err;
  gameMessages out;
  // Read from the character, since next was moved into the save.
  for (std::uint32_t i = 0; i < 3; ++i)
    out.push_back(characterStatPacket(c.id, firstMapFlagStat + i, c.inventory->MapFlags[i]));
  out.push_back(characterActionPacket(
      c.id, {emptySlotAction, useKind(message), useTarget(message), used->item.Template, used->item.Template}));
  return sendAll(*client, out, zone.clock->wallNow());
}

}  // namespace qv
