/*
 * Checks the hand-in of a mission's objective at a booth and, when all holds, has the mission
 * retired and tells the client. A request passes three stages: a malformed, foreign or repeated
 * message is dropped in silence; once its sequence number is taken, a failed test is answered with
 * a refusal; after the last test the `retire` callback does the lasting work. The answer, the
 * retirement's packets, the credits and the completion notice are gathered in one outbox so that
 * they keep a fixed order.
 */
#include "mission_rules/mission_completion.hpp"

#include "gamedata/load.hpp"
#include "item_rules/equipment_rules.hpp"
#include "item_rules/item_routes.hpp"
#include "item_rules/trade_items.hpp"
#include "item_rules/use_message.hpp"
#include "items/equipment.hpp"
#include "items/inventory.hpp"
#include "items/item_templates.hpp"
#include "items/requirements.hpp"
#include "mission_rules/mission_booths.hpp"
#include "mission_rules/mission_offers.hpp"
#include "missions/accepted_mission.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "stats/stat_ids.hpp"
#include "world/output.hpp"
#include "world/acting_player.hpp"

#include <algorithm>

namespace qv {

namespace {

constexpr std::size_t missionReturnLength = 56;
constexpr std::uint32_t returnUseKind = 5;
constexpr std::uint32_t returnFromInventory = 104, returnFromBackpack = 107;
constexpr std::uint32_t rewardCarryable = 0x1;
constexpr std::uint32_t noRoomFeedback = 33;
constexpr float returnReachSquared = 25;

// The use answer: the request's 40 bytes from offset 16 with the first word
// replaced by the status.
std::vector<std::uint8_t> returnAnswerPacket(std::uint32_t player, std::span<const std::uint8_t> m,
                                             std::uint32_t status) {
  // The slice relies on the length test in `returnMission`: 56 - 16 leaves 40 bytes.
  std::vector<std::uint8_t> body(m.begin() + 16, m.begin() + missionReturnLength);
  putU32(body, 0, status);
  return messagePacket(useMessage, characterIdentity, player, body);
}

// The character's position now, as the booth test takes it.
vec3 returnPosition(const server& zone, const character& c) {
  if (c.followTarget != 0) return c.position;
  character predicted = c;
  advanceMovement(movementTablesOf(zone), predicted, zone.clock->wallNow());
  return predicted.position;
}

}  // namespace

error returnMission(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> m,
                    const missionRetireOperation& retire) {
  if (m.size() != missionReturnLength || getU32(m, 16) != 0 || getU32(m, 28) != 0 ||
      getU32(m, 32) != characterIdentity || getU32(m, 36) != client->id)
    return {};
  const std::shared_ptr<character> held =
      actingPlayer(zone, client, requiredState::layout | requiredState::ready | requiredState::alive);
  if (!held || !held->inventory) return {};
  if (getU32(m, 4) != characterIdentity || getU32(m, 8) != client->id) return {};
  const std::uint32_t sequence = getU32(m, 20);
  // Numbers must rise: after 7, another 7 is dropped and 8 or 12 is taken. The number is taken
  // before the tests below, so a refused request can't be sent again under the same one.
  if (sequence <= client->useSequence) return {};
  client->useSequence = sequence;

  const character& c = *held;
  const playerInventory& inv = *c.inventory;
  const gameContent& content = gameTables(zone);
  const wallTime now = zone.clock->wallNow();
  std::uint32_t feedback = 0;
  // Reads `feedback` by reference when called, so a test can set a code just before refusing; at 0
  // only the answer goes out.
  const auto refuse = [&]() -> error {
    if (error err = send(*client, returnAnswerPacket(c.id, m, useRefused), now)) return err;
    if (feedback != 0) return send(*client, tradeCodePacket(c.id, feedback), now);
    return {};
  };

  const std::uint32_t boothID = getU32(m, 52);
  std::shared_ptr<acceptedMission> mission;
  // The first open, unexpired mission from this booth is taken. With none, `mission` stays null
  // and the request is refused below.
  for (const auto& candidate : c.missions)
    if (candidate && !candidate->completed && candidate->offer.booth == boothID && now < candidate->expiresAt) {
      mission = candidate;
      break;
    }

  const std::vector<ownedItem>* list = nullptr;
  std::uint32_t slot = getU32(m, 44);
  const std::uint32_t container = getU32(m, 40);
  if (container == returnFromBackpack) {
    // For a backpack the word holds two numbers: 0x00030005 means entry 3 of the client's
    // backpacks and slot 5 within it.
    const auto backpack = client->backpacks.find(slot >> 16);
    if (backpack != client->backpacks.end() && backpack->second && backpack->second->id != 0) {
      const std::uint32_t id = backpack->second->id;
      // The bag must still be among the carried items and be a portable container, whatever the
      // client's entry says.
      const auto bag = std::ranges::find(inv.Items, id, &ownedItem::ID);
      if (bag != inv.Items.end() && isPortableContainer(content, bag->Type, bag->Template)) {
        // Static, because `list` may point at it after this block ends.
        static const std::vector<ownedItem> empty;
        const auto contents = inv.Containers.find(id);
        list = contents == inv.Containers.end() ? &empty : &contents->second;
      }
    }
    slot &= 0xFFFF;
  } else if (container == returnFromInventory && slot >= firstInventorySlot &&
             slot < firstInventorySlot + inventorySlotCount) {
    list = &inv.Items;
  }
  const ownedItem* item = nullptr;
  if (list)
    if (const auto it = std::ranges::find(*list, slot, &ownedItem::Slot); it != list->end()) item = &*it;

  const auto booth = content.MissionBooths.find(boothID);
  if (getU32(m, 24) != returnUseKind || getU32(m, 48) != missionBoothIdentity || !mission || !item ||
      booth == content.MissionBooths.end() || booth->second.Playfield != c.playfield || client->trade || client->shop ||
      client->bank || client->equipment || client->nanoCast)
    return refuse();

  const MissionTemplate& d = mission->offer.definition;
  const vec3 at = returnPosition(zone, c);
  const vec3& place = booth->second.Position;
  const float dx = at[0] - place[0], dy = at[1] - place[1], dz = at[2] - place[2];
  const Item* boothRecord = content.item(booth->second.Template);
  // The item's id must match, so another item of the same template doesn't count; the test for 0
  // keeps a mission without an objective from matching an item without an id. The credits are
  // added in 64 bits: in 32 bits 4,000,000,000 + 500,000,000 would wrap to 205,032,704 and could
  // pass the limit.
  if (mission->objective == 0 || mission->objective != item->ID || item->Template != d.ObjectiveItem ||
      item->Quality != recordQuality(content.item(d.ObjectiveItem)) ||
      dx * dx + dy * dy + dz * dz > returnReachSquared || !boothRecord ||
      !templateUseRequirementsMet(*boothRecord, statTestOf(*zone.statTables, c)) ||
      std::uint64_t{inv.Credits} + d.Credits > creditLimit)
    return refuse();

  if (d.RewardItem != 0) {
    const auto carried =
        std::ranges::count_if(inv.Items, [](const ownedItem& i) { return i.Slot >= firstInventorySlot; });
    // An objective lying in the inventory still counts as carried here; its slot is not set off
    // against the reward.
    if (inventorySlotCount - static_cast<std::uint32_t>(carried) < 2) {
      feedback = noRoomFeedback;
      return refuse();
    }
    const Item* rewardTemplate = content.item(d.RewardItem);
    // A probe for the template and uniqueness tests below; it is not put into the inventory.
    const ownedItem reward{.ID = 0,
                           .Type = rewardTemplate ? rewardTemplate->Kind() : 0,
                           .Template = d.RewardItem,
                           .Quality = d.RewardQuality,
                           .Slot = 0,
                           .Count = 1,
                           .Ammo = 0};
    const Item* definition = templateDefinition(content, reward);
    if (!definition || (static_cast<std::uint32_t>(recordStat(definition, canStat)) & rewardCarryable) == 0)
      return refuse();
    if ((static_cast<std::uint32_t>(recordStat(definition, flagsStat)) & itemUniqueFlag) != 0 &&
        carriesUnique(content, inv, reward))
      return refuse();
  }

  // A value copy, because the packets below still need the id and owner after the retirement has
  // ended the mission.
  const acceptedMission copy = *mission;
  combatOutbox retired;
  // `true` retires the mission as completed. On failure the error is returned and no answer is
  // sent from here.
  auto teleports = retire(true, retired, copy);
  if (!teleports) return teleports.error();

  // The answer leads what the retirement queued for this connection.
  combatOutbox outbox;
  queuePacket(outbox, client, sharePacket(returnAnswerPacket(c.id, m, useAccepted)));
  queueOutbox(outbox, std::move(retired));
  // Looked up afresh, since the retirement may have replaced the character's entry; the balance
  // sent is the one the zone holds now.
  const auto owner = zone.characters.find(copy.owner);
  const std::uint32_t credits = owner != zone.characters.end() && owner->second && owner->second->inventory
                                    ? owner->second->inventory->Credits
                                    : 0;
  queuePacket(outbox, client, sharePacket(characterStatPacket(c.id, creditsStat, credits)));
  queuePacket(outbox, client, sharePacket(missionCompletionPacket(c.id, copy.id)));
  // The teleport packets go last, behind the completion notice.
  for (const auto& [to, packets] : *teleports)
    for (const auto& p : packets) queuePacket(outbox, to, p);
  sendCombatUpdates(zone, outbox, "Mission completion");
  return {};
}

}  // namespace qv
