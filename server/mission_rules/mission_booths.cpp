#include "mission_rules/mission_booths.hpp"

#include "gamedata/load.hpp"
#include "item_rules/equipment_rules.hpp"
#include "items/inventory.hpp"
#include "items/item_templates.hpp"
#include "items/requirements.hpp"
#include "mission_rules/handlers.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "world/output.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

constexpr std::uint32_t boothCanStat = 30;
constexpr std::uint32_t boothUsable = 0x8;
constexpr std::uint32_t originatorTypeStat = 490;
constexpr float boothReachSquared = 25;
constexpr std::size_t boothUseLength = 48;

}  // namespace

boothEligibility missionBoothEligibility(const server& zone, const worldClient& client, const MissionBooth& booth) {
  const auto self = zone.characters.find(client.id);
  if (self == zone.characters.end() || !self->second) return {};
  const character& live = *self->second;
  if (booth.Playfield != live.playfield || client.equipment || client.trade) return {};

  vec3 at = live.position;
  if (live.followTarget == 0) {
    character predicted = live;
    advanceMovement(movementTablesOf(zone), predicted, zone.clock->wallNow());
    at = predicted.position;
  }
  const float dx = at[0] - booth.Position[0], dy = at[1] - booth.Position[1], dz = at[2] - booth.Position[2];
  const Item* record = gameTables(zone).item(booth.Template);
  const bool usable = dx * dx + dy * dy + dz * dz <= boothReachSquared && record != nullptr &&
                      (static_cast<std::uint32_t>(recordStat(record, boothCanStat)) & boothUsable) != 0 &&
                      templateUseRequirementsMet(*record, statTestOf(*zone.statTables, live));

  auto originator = static_cast<std::uint32_t>(recordStat(record, originatorTypeStat));
  for (const statPair& pair : booth.Stats)
    if (pair[0] == originatorTypeStat) originator = pair[1];

  std::size_t carried = 0;
  if (live.inventory)
    carried = static_cast<std::size_t>(std::ranges::count_if(
        live.inventory->Items, [](const ownedItem& item) { return item.Slot >= firstInventorySlot; }));
  const bool room = carried + 2 <= inventorySlotCount;
  return {originator, usable && room && (originator % 2 == 1 || static_cast<bool>(live.team))};
}

error handleMissionBoothUse(server& zone, const std::shared_ptr<worldClient>& client,
                            std::span<const std::uint8_t> message) {
  if (message.size() != boothUseLength) return {};
  const auto word = [&](std::size_t at) { return getU32(message, at); };
  const auto registered = zone.clients.find(client->id);
  if (!client->target || registered == zone.clients.end() || registered->second != client || !client->ready ||
      client->loading)
    return {};
  const auto self = zone.characters.find(client->id);
  if (self == zone.characters.end() || !self->second || self->second->health == 0) return {};
  if (word(4) != characterIdentity || word(8) != client->id || word(16) != 0 || word(24) != 3 || word(28) != 1 ||
      word(32) != characterIdentity || word(36) != client->id || word(40) != missionBoothIdentity)
    return {};
  const std::uint32_t sequence = word(20);
  if (sequence <= client->useSequence) return {};
  client->useSequence = sequence;

  const auto& booths = gameTables(zone).MissionBooths;
  const auto booth = booths.find(word(44));
  const bool eligible = booth != booths.end() && missionBoothEligibility(zone, *client, booth->second).eligible;
  std::array<std::uint8_t, boothUseLength - 16> reply{};
  std::copy(message.begin() + 16, message.end(), reply.begin());
  putU32(reply, 0, eligible ? 1 : 2);
  return send(*client, messagePacket(useMessage, characterIdentity, client->id, reply), zone.clock->wallNow());
}

}  // namespace qv
