// The engineer's automaton in two steps: its program puts a robot shell into
// the caster's inventory, and using the shell summons the permanent pet.
// Both records are recognised only in their exact shape.
#include "combat/nano_casts.hpp"
#include "combat/combat_skills.hpp"
#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/equipment_rules.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/item_uses.hpp"
#include "item_rules/use_message.hpp"
#include "item_rules/used_items.hpp"
#include "items/requirements.hpp"
#include "npc_rules/pets.hpp"
#include "session/interest.hpp"
#include "world/character_record.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/output.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace qv {

namespace {

constexpr std::uint32_t shellTemplate = 43328;
constexpr std::uint32_t shellCredits = 4;

// The part of the shape that the shell's two functions and the nano program's two functions share;
// target and arguments are checked by the callers.
bool plainShellFunction(const ItemFunction& f) {
  return f.HeaderWords == std::array<std::uint32_t, 2>{0, 4} && f.Requirements.empty() && f.TickCount == 1 &&
         f.TickInterval == 0 && f.ArgumentHeader == 9;
}

bool integerArgument(const ItemArgument& a, std::int32_t v) { return a.Integer == v; }
bool hexArgument(const ItemArgument& a, std::string_view hex) { return a.BytesHex == hex; }
bool codeArgument(const ItemArgument& a, std::string_view code) { return a.Code == code; }

// Compares the content record with the one accepted shape: two sections, the first holding a build
// function followed by a summon function. Any difference answers false, and the shell then cannot
// be used.
bool shellRecord(const Item& record) {
  if (record.Undecoded || record.Sections.size() != 2) return false;
  std::uint32_t energy = 0;
  // The first pair with this ID decides and later ones are not looked at; without one the value
  // stays 0 and the record is refused.
  for (const ItemStat& s : record.Stats.Pairs) {
    if (s.ID == 212) {
      energy = s.Value;
      break;
    }
  }
  if (energy != 1) return false;
  const ItemSection& first = record.Sections[0];
  if (first.Type != 2 || first.Subtype != 0 || !first.Functions || first.Functions->size() != 2) return false;
  const ItemFunction& build = (*first.Functions)[0];
  const ItemFunction& summon = (*first.Functions)[1];
  if (!plainShellFunction(build) || !plainShellFunction(summon)) return false;
  const std::vector<ItemArgument>& a = build.Arguments;
  const std::vector<ItemArgument>& b = summon.Arguments;
  // The argument counts stand ahead of the indexed arguments in the chain, so a shorter list fails
  // before it is read out of range.
  return build.ID == buildFunction && build.Target == 1 && a.size() == 3 && hexArgument(a[0], "03000000") &&
         integerArgument(a[1], 8) && integerArgument(a[2], 0) && summon.ID == summonFunction && summon.Target == 2 &&
         b.size() == 4 && codeArgument(b[0], "PT01") && integerArgument(b[1], 1) && integerArgument(b[2], -1) &&
         hexArgument(b[3],
                     "0000000002000000000000000000000000000000a18601000100000082000000830000000000000007000000070000000"
                     "0000000");
}

}  // namespace

// Recognises the program that makes the shell, as shellRecord does for the shell itself: the
// program number first, then the exact content of its third section.
bool engineerShellNano(const server& zone, std::uint32_t program) {
  if (program != automatonProgram) return false;
  const Item* record = gameTables(zone).nano(program);
  if (!record || record->RecordType != 1040005 || record->Undecoded || record->Sections.size() != 4) return false;
  const ItemSection& third = record->Sections[2];
  if (third.Type != 2 || third.Subtype != 0 || !third.Functions || third.Functions->size() != 2) return false;
  for (const ItemFunction& f : *third.Functions) {
    // The count of 4 tested here is what allows a[0] to a[3] and b[0] to b[3] to be read below.
    if (!plainShellFunction(f) || f.Target != 2 || f.Arguments.size() != 4) return false;
  }
  const std::vector<ItemArgument>& a = (*third.Functions)[0].Arguments;
  const std::vector<ItemArgument>& b = (*third.Functions)[1].Arguments;
  return (*third.Functions)[0].ID == statChangeFunction && integerArgument(a[0], 61) && integerArgument(a[1], -4) &&
         integerArgument(a[2], -4) && integerArgument(a[3], 0) && (*third.Functions)[1].ID == petCommandFunction &&
         codeArgument(b[0], "ENAU") && integerArgument(b[1], 1) && integerArgument(b[2], 0) &&
         hexArgument(b[3], "ffffffff01000000000000000000000000000000");
}

// Both the owned item and its content record must fit: a single piece of quality 1 is refused too
// if the record has another shape.
bool engineerShell(const gameContent& content, const ownedItem& item) {
  if (item.Type != plainItemIdentity || item.Template != shellTemplate || item.Quality != 1 || item.Count != 1)
    return false;
  const Item* record = content.item(shellTemplate);
  return record && shellRecord(*record);
}

std::uint32_t freeSlot(const playerInventory& inventory) {
  for (std::uint32_t slot = firstInventorySlot; slot < firstInventorySlot + inventorySlotCount; ++slot) {
    if (std::ranges::none_of(inventory.Items, [&](const ownedItem& i) { return i.Slot == slot; })) return slot;
  }
  // A full inventory answers the slot just past the range, so a caller that needs a real slot must
  // compare the answer with that end.
  return firstInventorySlot + inventorySlotCount;
}

result<ownedItem> createEngineerShell(server& zone, character& caster, wallTime) {
  if (!zone.identities) return fail(error("the world has no item identities"));
  auto id = reserveItems(*zone.identities, zone.nextItem, 1);
  if (!id) return fail(id.error());
  // All edits go into a copy that replaces the caster's inventory only after the store has been
  // written; an error on the way leaves the caster's items and credits as they were.
  playerInventory edited = caster.inventory ? *caster.inventory : playerInventory{};
  const ownedItem shell{.ID = *id,
                        .Type = plainItemIdentity,
                        .Template = shellTemplate,
                        .Quality = 1,
                        .Slot = freeSlot(edited),
                        .Count = 1,
                        .Ammo = 0};
  edited.LastID = *id;
  // The price stops at zero and does not wrap: 10 credits become 6, and 3 become 0.
  edited.Credits = edited.Credits >= shellCredits ? edited.Credits - shellCredits : 0;
  edited.Items.push_back(shell);
  auto store = itemStoreOf(zone, caster, edited);
  if (!store) return fail(store.error());
  const playerVitals current = vitals(caster);
  // The current vitals travel in the same write as the items, so `savedVitals` may be set to them
  // once it has succeeded, and not before.
  store->vitalUpdate = playerVitalUpdate{.ID = caster.id, .Vitals = current};
  if (error err = writeItemStore(zone, std::move(*store))) return fail(err);
  caster.inventory = box<playerInventory>::of(std::move(edited));
  caster.savedVitals = current;
  return shell;
}

error useEngineerShell(server& zone, const std::shared_ptr<worldClient>& client, std::size_t index,
                       useMessageBytes message) {
  auto held = zone.characters.find(client->id);
  if (held == zone.characters.end() || !held->second) return {};
  const std::shared_ptr<character> user = held->second;
  // The lookup below dereferences the inventory, so a character without one gets an empty one
  // first.
  if (!user->inventory) user->inventory = box<playerInventory>::of();
  const std::uint32_t kind = useKind(message);
  const std::uint32_t where = useTarget(message);
  const auto at = usedItemAt(*client, *user->inventory, message, index);
  if (!at) return sendUseReply(zone, *client, message, false);
  // Copied out because the template is still needed for the action packet, after the user's
  // inventory has been replaced.
  const ownedItem item = at->item;

  const gameContent& content = gameTables(zone);
  const Item* record = content.item(item.Template);
  // The record is tested for null before its requirements are read. A user who already has a pet
  // is refused, and the shell stays in the inventory.
  const bool used = engineerShell(content, item) && record &&
                    templateUseRequirementsMet(*record, statTestOf(*zone.statTables, *user)) && user->pets.empty();
  const wallTime now = zone.clock->wallNow();
  if (used) {
    // Taking the shell and creating the pet both happen on a copy. If createPet fails, the live
    // character keeps the shell; on success the two changes appear together.
    character copy = *user;
    takeUsedItem(*copy.inventory, *at, true);
    if (error err = createPet(zone, copy, automatonProgram, now)) return err;
    *user = std::move(copy);
  }
  // A refused use gets its reply too, with `used` false, and ends there; the action packet and the
  // NPC updates follow only a real use.
  if (error err = sendUseReply(zone, *client, message, used)) return err;
  if (!used) return {};
  if (error err = send(
          *client, characterActionPacket(user->id, {emptySlotAction, kind, where, item.Template, item.Template}), now))
    return err;
  for (const auto& [id, other] : zone.clients) {
    if (!other || !other->ready || other->loading) continue;
    auto seen = zone.characters.find(id);
    if (seen == zone.characters.end() || !seen->second || seen->second->playfield != user->playfield) continue;
    // Clients learn of the new pet through their NPC interest, worked out again for each ready
    // client on the user's playfield, the user's own among them. The first failed send ends the
    // loop, though the pet already exists by then.
    for (auto& m : updateNPCInterest(zone, *other, now)) {
      if (error err = send(*other, m, now)) return err;
    }
  }
  return {};
}

}  // namespace qv
