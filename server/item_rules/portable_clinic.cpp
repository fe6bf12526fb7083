// The portable implant clinic: used on oneself with enough Treatment, it
// opens the implant-change window for 30 seconds and locks Treatment. The
// window's end and the lock are stored together before either is taken.
#include "combat/skill_locks.hpp"
#include "protocol/message_types.hpp"
#include "database/database_writer.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/item_uses.hpp"
#include "item_rules/use_message.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "world/character_stats.hpp"
#include "world/output.hpp"
#include "world/world_services.hpp"
#include "world/acting_player.hpp"
#include "protocol/identity_types.hpp"

#include <array>

namespace qv {

namespace {
// The item must match template and quality exactly, so the same template at quality 2 does not
// open the window.
constexpr std::uint32_t clinicItemTemplate = 43552;
constexpr std::uint32_t clinicItemQuality = 1;
constexpr std::uint32_t clinicTreatment = 124;
constexpr std::int32_t clinicTreatmentNeeded = 5;  // more than this
constexpr std::int32_t clinicLockSeconds = 600;
constexpr std::chrono::seconds clinicWindow{30};
// Both ends belong to the range, which makes 30 slots; a direct inventory use naming 63 or 94 is
// refused.
constexpr std::uint32_t clinicFirstGeneralSlot = 64, clinicLastGeneralSlot = 93;

// The item the use names: in the open backpack for a backpack slot, in the
// inventory otherwise; null when the index is outside the list.
const ownedItem* clinicItemAt(const character& c, const worldClient& client, std::size_t index,
                              useMessageBytes message) {
  // The result points into the character's own inventory, so it holds just until that inventory
  // changes. The caller reads it before any write.
  if (!c.inventory) return nullptr;
  const std::vector<ownedItem>* list = &c.inventory->Items;
  if (useKind(message) == useOfBackpackSlot) {
    // The upper 16 bits of the target are the backpack handle: 0x00020005 looks up handle 2. The
    // lower half is not read here, since the position comes from `index`.
    const auto handle = client.backpacks.find(useTarget(message) >> 16);
    if (handle == client.backpacks.end() || !handle->second) return nullptr;
    const auto contents = c.inventory->Containers.find(handle->second->id);
    if (contents == c.inventory->Containers.end()) return nullptr;
    list = &contents->second;
  }
  return index < list->size() ? &(*list)[index] : nullptr;
}

// Makes every check of the use and changes nothing, so a false result needs no undoing. The player
// must have itself selected.
bool clinicOpens(server& zone, const character& c, const worldClient& client, std::size_t index,
                 useMessageBytes message, wallTime now) {
  if (client.selectedTarget != std::array<std::uint32_t, 2>{characterIdentity, c.id}) return false;
  const std::uint32_t kind = useKind(message), slot = useTarget(message);
  // The slot range applies to inventory uses alone; for a backpack slot the target word carries a
  // handle and would fail a plain range test.
  if (kind != useOfBackpackSlot &&
      (kind != useOfInventory || slot < clinicFirstGeneralSlot || slot > clinicLastGeneralSlot))
    return false;
  const ownedItem* item = clinicItemAt(c, client, index, message);
  if (!item || item->Type != plainItemIdentity || item->Template != clinicItemTemplate ||
      item->Quality != clinicItemQuality)
    return false;
  const statContent& t = *zone.statTables;
  const std::int32_t treatment =
      effectiveSkill(t, c, clinicTreatment, baseStats(t, c).NanoAiding.Treatment, {0, 30, 0, 50, 20, 0});
  if (treatment <= clinicTreatmentNeeded) return false;
  // A lock that ends exactly at `now` no longer blocks.
  const auto lock = c.skillLocks.find(clinicTreatment);
  return lock == c.skillLocks.end() || !(lock->second > now);
}

// Nine words of four bytes fill the 36-byte body. The template stands twice, where a resource kit
// puts its low and high template IDs.
std::vector<std::uint8_t> clinicItemUsedPacket(std::uint32_t player, useMessageBytes message) {
  const std::array<std::uint32_t, 9> words{clinicItemTemplate, clinicItemTemplate, clinicItemQuality, 1,     3,
                                           useKind(message),   useTarget(message), characterIdentity, player};
  std::array<std::uint8_t, 36> body{};
  for (std::size_t i = 0; i < words.size(); ++i) putU32(body, 4 * i, words[i]);
  return messagePacket(equipmentActionMessage, characterIdentity, player, body);
}

}  // namespace

// Decides, stores, updates the character and then answers. Without an acting player it succeeds
// silently; a use that fails the checks still gets a reply, with `opens` false. The clinic itself
// is not taken from the inventory here.
error useClinic(server& zone, const std::shared_ptr<worldClient>& client, std::size_t index, useMessageBytes message) {
  const auto user = actingPlayer(zone, client);
  if (!user) return {};
  character& c = *user;
  // One reading of the clock serves the lock check and both end times: a use at 12:00:00 keeps the
  // window open until 12:00:30.
  const wallTime now = zone.clock->wallNow();
  const bool opens = clinicOpens(zone, c, *client, index, message, now);
  if (opens) {
    const wallTime windowEnd = now + clinicWindow;
    const wallTime lockEnd = now + std::chrono::seconds(skillLockSeconds(zone, c, clinicLockSeconds));
    databaseBatch batch;
    batch.writes.push_back(
        std::make_shared<recordUpdate>("characters", "implant_changes_until", c.id, std::vector<sqlValue>{windowEnd}));
    batch.writes.push_back(
        std::make_shared<skillLockWrite>(skillLockUpdate{.Player = c.id, .Skill = clinicTreatment, .Until = lockEnd}));
    // A failed write returns before the character changes and before any reply, so memory never
    // runs ahead of the database.
    if (error err = commitWrite(zone, batch)) return err;
    c.implantChangesUntil = windowEnd;
    // The end time is kept twice, live and in the saved profile; both must get the value just
    // stored or they would disagree.
    c.savedProfile.ImplantChangesUntil = windowEnd;
    c.skillLocks[clinicTreatment] = lockEnd;
  }
  if (error err = sendUseReply(zone, *client, message, opens)) return err;
  if (!opens) return {};
  if (error err = send(*client, clinicItemUsedPacket(c.id, message), now)) return err;
  return send(*client, skillLockPacket(c.id, clinicTreatment, clinicLockSeconds), now);
}

}  // namespace qv
