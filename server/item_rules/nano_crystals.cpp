// Nano crystals: an item that teaches one nano program. Using it uploads the
// program into the player's learned programs and uses the crystal up.
#include "combat/nano_casts.hpp"
#include "combat/nano_effects.hpp"
#include "gamedata/load.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/equipment_rules.hpp"
#include "item_rules/inventory_saves.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/item_uses.hpp"
#include "item_rules/use_message.hpp"
#include "item_rules/used_items.hpp"
#include "items/inventory.hpp"
#include "items/requirements.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "world/character_stats.hpp"
#include "world/output.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace qv {

namespace {
constexpr std::uint32_t teachingCrystal = 43330;
constexpr std::uint32_t teachingProgram = 43324;
constexpr std::uint32_t teachingProfession = 12;
constexpr std::uint32_t crystalUploadAction = 3;
// Stat 0 of a crystal has to equal one of these values as a whole; they are not tested bit by bit.
constexpr std::array<std::uint32_t, 4> crystalFlags{4194819, 138412547, 2151678467u, 2285896195u};

// Takes the first pair with this ID. A missing stat gives nullopt and not 0, so comparing it with
// an expected number fails.
std::optional<std::uint32_t> crystalStat(const Item& record, std::uint32_t stat) {
  for (const ItemStat& s : record.Stats.Pairs)
    if (s.ID == stat) return s.Value;
  return std::nullopt;
}

// The one upload function of a crystal record, or null for any other shape.
const ItemFunction* crystalUpload(const Item& record) {
  if (record.Kind() != plainItemIdentity || record.Undecoded || !record.Quality) return nullptr;
  if (crystalStat(record, 30) != 41u || crystalStat(record, 26) != 1u) return nullptr;
  const auto flags = crystalStat(record, 0);
  if (!flags || std::ranges::find(crystalFlags, *flags) == crystalFlags.end()) return nullptr;
  const ItemFunction* upload = nullptr;
  for (const ItemSection& section : record.Sections) {
    if (section.Type == 22 && section.Subtype == 36 && section.Actions) {
      // Action sections of this type are passed over when their actions all have type 3. An empty
      // list passes as well.
      if (!std::ranges::all_of(*section.Actions, [](const ItemAction& a) { return a.Type == 3; })) return nullptr;
      continue;
    }
    // Whatever is not such an action section has to be a function section of type 2 and subtype 0,
    // or the record is no crystal.
    if (section.Type != 2 || section.Subtype != 0 || !section.Functions) return nullptr;
    for (const ItemFunction& f : *section.Functions) {
      if (upload) return nullptr;  // a second function
      upload = &f;
    }
  }
  if (!upload) return nullptr;
  // The function has to run once, without requirements, and carry a single integer.
  // nanoCrystalProgram reads that integer without checking it again.
  const ItemFunction& f = *upload;
  if (f.ID != uploadNanoFunction || f.Target != 2 || !f.Requirements.empty() || f.TickCount != 1 ||
      f.TickInterval != 0 || f.Arguments.size() != 1 || !f.Arguments[0].Integer)
    return nullptr;
  return upload;
}

// Whether the server can run the program: one of the kinds the casting rules know.
bool runnableProgram(const server& zone, std::uint32_t program) {
  // The hit kinds are asked with both values of their last argument, so a program of either sort
  // qualifies.
  return delayedHealthPaymentNano(zone, program) || petSummonNano(zone, program) || engineerShellNano(zone, program) ||
         statBuffNano(zone, program) || hostileHitNano(zone, program, false) || hostileHitNano(zone, program, true) ||
         healingHitNano(zone, program, false) || healingHitNano(zone, program, true) || controlNano(zone, program);
}

// Stands in for the record's requirements, which learnNano does not read for this crystal. Both
// stats must exceed 7: a value of 7 is refused, 8 is enough.
bool teachingCrystalAllowed(const server& zone, const character& c, const ownedItem& crystal) {
  const statContent& t = *zone.statTables;
  return crystal.Quality == 1 && c.profession == teachingProfession && effectiveStat(t, c, 130).value > 7 &&
         effectiveStat(t, c, 131).value > 7;
}

}  // namespace

// Returns 0 for an unknown template, for a record of another shape and for a program the server
// cannot run. Callers therefore treat 0 as "not a crystal" and need no further test.
std::uint32_t nanoCrystalProgram(const server& zone, std::uint32_t templateID) {
  const Item* record = gameTables(zone).item(templateID);
  if (!record) return 0;
  const ItemFunction* upload = crystalUpload(*record);
  if (!upload) return 0;
  const auto program = static_cast<std::uint32_t>(*upload->Arguments[0].Integer);
  return runnableProgram(zone, program) ? program : 0;
}

// Decides first whether the program is learned, then saves, then answers. A refused use leaves the
// crystal and the learned programs as they were and gets a negative reply.
error learnNano(server& zone, const std::shared_ptr<worldClient>& client, std::size_t index, useMessageBytes message) {
  auto held = zone.characters.find(client->id);
  if (held == zone.characters.end() || !held->second) return {};
  character& c = *held->second;
  // A character without an inventory gets a blank one, because the lookups below dereference it.
  if (!c.inventory) c.inventory = box<playerInventory>::of();
  const std::uint32_t kind = useKind(message);
  const std::uint32_t where = useTarget(message);

  const auto at = usedItemAt(*client, *c.inventory, message, index);
  if (!at) return sendUseReply(zone, *client, message, false);
  // A copy of its own, since the packets at the end still need the crystal's template and quality
  // after it has been used up.
  const ownedItem crystal = at->item;

  const bool usable = crystal.Type == plainItemIdentity && usableFromPlace(*at);
  std::uint32_t program = 0;
  bool allowed = false;
  if (crystal.Template == teachingCrystal) {
    // This crystal bypasses the shape test: its program is fixed and its conditions are in
    // teachingCrystalAllowed.
    program = teachingProgram;
    allowed = usable && teachingCrystalAllowed(zone, c, crystal);
  } else {
    program = nanoCrystalProgram(zone, crystal.Template);
    const Item* record = gameTables(zone).item(crystal.Template);
    // The item must have the very quality of its record. A record without a quality compares
    // unequal to every number and so refuses the use.
    allowed = usable && program != 0 && record && record->Quality == crystal.Quality &&
              templateUseRequirementsMet(*record, statTestOf(*zone.statTables, c));
  }
  // Refers into the live inventory, so it is read before the save and not after it.
  const std::vector<std::uint32_t>& learned = c.inventory->LearnedNanos;
  // A program already learned counts as a refusal, which keeps the crystal from being spent for
  // nothing.
  const bool learns = allowed && std::ranges::find(learned, program) == learned.end();

  if (learns) {
    // Using up the crystal and adding the program are one edit of a copy, saved together so that
    // neither happens without the other.
    playerInventory edited = *c.inventory;
    takeUsedItem(edited, *at, true);
    edited.LearnedNanos.push_back(program);
    if (error err = saveInventory(zone, c, std::move(edited))) return err;
  }

  // Sent after the save, so a positive reply means the program has been stored.
  if (error err = sendUseReply(zone, *client, message, learns)) return err;
  if (!learns) return {};
  const wallTime now = zone.clock->wallNow();
  // Nine words of 4 bytes fill the 36 bytes exactly; a tenth word would need a larger body.
  std::array<std::uint8_t, 36> body{};
  const std::array<std::uint32_t, 9> words{crystal.Template,
                                           crystal.Template,
                                           crystal.Quality,
                                           1,
                                           crystalUploadAction,
                                           kind,
                                           where,
                                           characterIdentity,
                                           c.id};
  // Word i starts at byte 4 * i, so crystalUploadAction, word 4, lies at bytes 16 to 19.
  for (std::size_t i = 0; i < words.size(); ++i) putU32(body, 4 * i, words[i]);
  if (error err = send(*client, messagePacket(equipmentActionMessage, characterIdentity, c.id, body), now)) return err;
  return send(*client, characterActionPacket(c.id, {emptySlotAction, kind, where, crystal.Template, crystal.Template}),
              now);
}

}  // namespace qv
