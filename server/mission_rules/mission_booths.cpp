/*
 * Decides whether a player may take missions at a booth, and answers the use of one. The use,
 * offer and acceptance handlers share the one eligibility test, so the same rules hold at each
 * step. Offers and acceptances first pass through `boothRequester`, which finds the acting
 * character and ties the request to it.
 */
#include "mission_rules/mission_booths.hpp"
#include "stats/stat_ids.hpp"

#include "gamedata/load.hpp"
#include "item_rules/equipment_rules.hpp"
#include "item_rules/use_message.hpp"
#include "items/inventory.hpp"
#include "items/item_templates.hpp"
#include "items/requirements.hpp"
#include "mission_rules/handlers.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "world/acting_player.hpp"

#include <algorithm>

namespace qv {

namespace {

constexpr std::uint32_t boothUsable = 0x8;
// The reach is squared to spare a square root: 3 m along one axis and 4 m along another give
// exactly 25 and still pass.
constexpr float boothReachSquared = 25;

}  // namespace

boothEligibility missionBoothEligibility(const server& zone, const worldClient& client, const MissionBooth& booth) {
  const auto self = zone.characters.find(client.id);
  if (self == zone.characters.end() || !self->second) return {};
  const character& live = *self->second;
  if (booth.Playfield != live.playfield || client.equipment || client.trade) return {};

  vec3 at = live.position;
  if (live.followTarget == 0) {
    // Moves a copy, so the stored position stays as it was. A character following a target is
    // taken at its stored position.
    character predicted = live;
    advanceMovement(movementTablesOf(zone), predicted, zone.clock->wallNow());
    at = predicted.position;
  }
  const float dx = at[0] - booth.Position[0], dy = at[1] - booth.Position[1], dz = at[2] - booth.Position[2];
  const Item* record = gameTables(zone).item(booth.Template);
  const bool usable = dx * dx + dy * dy + dz * dz <= boothReachSquared && record != nullptr &&
                      (static_cast<std::uint32_t>(recordStat(record, canStat)) & boothUsable) != 0 &&
                      templateUseRequirementsMet(*record, statTestOf(*zone.statTables, live));

  auto originator = static_cast<std::uint32_t>(recordStat(record, originatorTypeStat));
  // The booth's own stat overrides the template's; the last matching pair wins.
  for (const statPair& pair : booth.Stats)
    if (pair[0] == originatorTypeStat) originator = pair[1];

  std::size_t carried = 0;
  if (live.inventory)
    carried = static_cast<std::size_t>(std::ranges::count_if(
        live.inventory->Items, [](const ownedItem& item) { return item.Slot >= firstInventorySlot; }));
  const bool room = carried + 2 <= inventorySlotCount;
  // The originator is returned even when the player is not eligible. Originator 4, for example,
  // needs a team, while 3 doesn't.
  return {originator, usable && room && (originator % 2 == 1 || static_cast<bool>(live.team))};
}

error handleMissionBoothUse(server& zone, const std::shared_ptr<worldClient>& client,
                            std::span<const std::uint8_t> message) {
  // The sequence test stands last, so a message that fails an earlier one doesn't reach it.
  if (message.size() != useMessageLength || !client->target || !actingPlayer(zone, client) ||
      !useWordsHold(*client, message, false) || useKind(message) != missionBoothIdentity ||
      !takeUseSequence(*client, message))
    return {};
  const auto& booths = gameTables(zone).MissionBooths;
  const auto booth = booths.find(useTarget(message));
  const bool eligible = booth != booths.end() && missionBoothEligibility(zone, *client, booth->second).eligible;
  return sendUseReply(zone, *client, message, eligible);
}

character* boothRequester(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message) {
  const auto self = actingPlayer(zone, client, requiredState::layout | requiredState::ready | requiredState::alive);
  // The caller must have checked the length, as this reads up to byte 11.
  if (!self || getU32(message, 4) != characterIdentity || getU32(message, 8) != client->id) return nullptr;
  return self.get();
}

}  // namespace qv
