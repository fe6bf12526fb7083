// Token items: used up to add side tokens (stat 62 or 75), one amount per
// stat-change function whose level requirement the player meets. Known from
// the template's shape alone.
#include "gamedata/load.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/equipment_rules.hpp"
#include "item_rules/inventory_messages.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/item_uses.hpp"
#include "item_rules/use_message.hpp"
#include "item_rules/used_items.hpp"
#include "items/item_templates.hpp"
#include "items/requirements.hpp"
#include "protocol/message_packet.hpp"
#include "world/character_stats.hpp"
#include "world/output.hpp"
#include "protocol/identity_types.hpp"

#include <fmt/core.h>

namespace qv {

namespace {
// Recognises token items and spends them. `tokenUpload` walks a template's functions and accepts
// it only when they form one exact pattern, returning the stat the item adds to. `uploadToken`
// takes that stat, adds up the amounts the player qualifies for, and saves the new total together
// with the used item before it answers. It reads the functions' arguments without testing them, so
// it relies on the template having passed `tokenUpload`.
constexpr std::uint32_t tokenCan = 41;  // Carry, Use, Consume
constexpr std::string_view tokenText = "Side tokens collected: %d.";

// The message function's byte argument: the counter's stat as one byte,
// then 19 zero bytes (the 20 bytes of every message function).
std::string tokenMessageBytes(std::uint32_t stat) { return fmt::format("{:02x}{:038}", stat, 0); }

// True when there are exactly `n` arguments and each holds an integer, so the caller may
// dereference them.
bool integerArgs(const ItemFunction& f, std::size_t n) {
  if (f.Arguments.size() != n) return false;
  for (const ItemArgument& a : f.Arguments)
    if (!a.Integer) return false;
  return true;
}

}  // namespace

// Returns nothing for whatever departs from the pattern, so an item with further effects is not
// taken for a token and used up without them.
std::optional<std::uint32_t> tokenUpload(const gameContent& content, const ownedItem& item) {
  if (item.Type != plainItemIdentity && item.Type != gearIdentity) return std::nullopt;
  const Item* record = content.item(item.Template);
  if (!record || record->Undecoded || record->Kind() != item.Type || !record->Quality ||
      *record->Quality != item.Quality)
    return std::nullopt;
  if (recordStat(record, 30) != tokenCan || recordStat(record, 212) != 1 || recordStat(record, 294) != 1)
    return std::nullopt;
  if (!uploadSectionsShaped(*record)) return std::nullopt;
  std::optional<std::uint32_t> stat;
  bool changes = false, messaged = false;
  for (const ItemSection& section : record->Sections) {
    if (!section.Functions) continue;
    for (const ItemFunction& f : *section.Functions) {
      // Once the message has been seen any further function fails, which makes the message the
      // last one and the only one.
      if (messaged || f.Target != 2 || f.TickCount != 1 || f.TickInterval != 0) return std::nullopt;
      for (const ItemRequirement& r : f.Requirements)
        if (r.Stat != levelStat || r.Operator != requireGreater) return std::nullopt;
      if (f.ID == statChangeFunction) {
        if (!integerArgs(f, 4)) return std::nullopt;
        // The arguments must be the stat, the amount, the same amount again and 0: for 5 tokens of
        // stat 62 that is 62, 5, 5, 0.
        const std::int32_t s = *f.Arguments[0].Integer, n = *f.Arguments[1].Integer;
        if (n <= 0 || *f.Arguments[2].Integer != n || *f.Arguments[3].Integer != 0) return std::nullopt;
        if (s != clanTokenStat && s != syndicateTokenStat) return std::nullopt;
        // An item adds to one side only; a second change has to name the same stat.
        if (stat && *stat != static_cast<std::uint32_t>(s)) return std::nullopt;
        stat = static_cast<std::uint32_t>(s);
        changes = true;
      } else if (f.ID == textFunction) {
        // Requiring an earlier change also guarantees that `stat` is set where it is dereferenced
        // below. For stat 62 the expected bytes are 3e followed by 38 zero digits.
        if (!changes || !f.Requirements.empty() || f.Arguments.size() != 2) return std::nullopt;
        if (f.Arguments[0].String != tokenText || f.Arguments[1].BytesHex != tokenMessageBytes(*stat))
          return std::nullopt;
        messaged = true;
      } else {
        return std::nullopt;
      }
    }
  }
  if (!messaged) return std::nullopt;
  return stat;
}

error uploadToken(server& zone, const std::shared_ptr<worldClient>& client, std::size_t index, useMessageBytes message,
                  std::uint32_t stat) {
  const auto found = zone.characters.find(client->id);
  if (found == zone.characters.end() || !found->second || !found->second->inventory)
    return sendUseReply(zone, *client, message, false);
  // Keeps the character alive through the save, even if its table entry is replaced.
  const std::shared_ptr<character> held = found->second;
  character& c = *held;
  const gameContent& content = gameTables(zone);
  const statContent& t = *zone.statTables;
  const auto used = usedItemAt(*client, *c.inventory, message, index);
  const Item* record = used ? content.item(used->item.Template) : nullptr;
  const statTest test = statTestOf(t, c);
  // `record` is null when no used item was found, so testing it first protects both dereferences
  // after it.
  bool granted = record && usableFromPlace(*used) && templateUseRequirementsMet(*record, test);

  std::int64_t total = effectiveStat(t, c, stat).value;
  if (granted) {
    for (const ItemSection& section : record->Sections) {
      if (!section.Functions) continue;
      for (const ItemFunction& f : *section.Functions) {
        // Each change whose requirements hold is added, not just the highest. With 10 tokens, a
        // change of 1 without requirement and one of 2 above level 99, a player of level 120 gets
        // 13 and one of level 50 gets 11.
        if (f.ID != statChangeFunction || !requirementsMet(f.Requirements, test)) continue;
        total += *f.Arguments[1].Integer;
        // Going over the limit refuses the whole use; the total is not cut down, and the item is
        // kept.
        if (total > tokenLimit) granted = false;
      }
    }
  }
  if (granted) {
    // The new total and the used-up item go into one copy and one save, so neither is stored
    // without the other.
    playerInventory next = *c.inventory;
    (stat == clanTokenStat ? next.ClanTokens : next.SyndicateTokens) = static_cast<std::uint32_t>(total);
    takeUsedItem(next, *used, true);
    if (error err = saveInventory(zone, c, std::move(next))) return err;
  }
  // A refused use ends here with its reply. Past this point the use was granted, so `used` is set.
  if (error err = sendUseReply(zone, *client, message, granted); err || !granted) return err;
  const auto newTotal = static_cast<std::uint32_t>(total);
  const std::string text = fmt::format("Side tokens collected: {}.", newTotal);
  return sendAll(*client,
                 {characterStatPacket(c.id, stat, newTotal),
                  characterActionPacket(c.id, {emptySlotAction, useKind(message), useTarget(message),
                                               used->item.Template, used->item.Template}),
                  feedbackPacket(c.id, text)},
                 zone.clock->wallNow());
}

}  // namespace qv
