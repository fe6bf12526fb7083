// The acceptance of a pending offer: a key in the inventory and the mission
// with its private world, layout, doors, encounters and (in world mode) its
// objective, stored as one item write.
#include "database/identities.hpp"
#include "protocol/message_types.hpp"
#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "mission_rules/handlers.hpp"
#include "mission_rules/mission_booths.hpp"
#include "mission_rules/mission_journal.hpp"
#include "mission_rules/mission_offers.hpp"
#include "mission_rules/mission_staging.hpp"
#include "missions/mission_store.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "session/world_items.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "world/output.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qv {

namespace {

constexpr std::size_t missionAcceptanceLength = 38;
constexpr std::uint8_t missionAcceptanceKind = 2;
// Two days, counted from the moment of acceptance.
constexpr std::chrono::seconds missionLifetime{172'800};

// Whether the acceptance repeats the pending offer exactly.
bool repeatsOffer(std::span<const std::uint8_t> m, const missionOffer& offer) {
  // Reads up to byte 36, so the caller must have checked the length first. The six bytes from 18
  // are the sliders, compared raw.
  return m[17] == offer.difficulty && std::memcmp(m.data() + 18, offer.dimensions.data(), 6) == 0 &&
         getU32(m, 24) == offer.seed && m[28] == offer.originator && getU32(m, 29) == missionBoothIdentity &&
         getU32(m, 33) == offer.booth;
}

std::uint32_t firstFreeInventorySlot(const playerInventory& inventory) {
  for (std::uint32_t slot = firstInventorySlot; slot < firstInventorySlot + inventorySlotCount; ++slot)
    if (std::ranges::none_of(inventory.Items, [&](const ownedItem& i) { return i.Slot == slot; })) return slot;
  // 0 stands for a full inventory. The acceptance doesn't meet it, as booth eligibility asks for
  // two free slots first.
  return 0;
}

}  // namespace

// The tests up to the booth's eligibility ignore the message without an answer; later failures
// return an error. This method changes the character, the pending offer and the expiry list after
// the write has succeeded, so a failed staging step leaves the offer pending.
error handleMissionAcceptance(server& zone, const std::shared_ptr<worldClient>& client,
                              std::span<const std::uint8_t> message) {
  if (message.size() != missionAcceptanceLength || message[16] != missionAcceptanceKind || message[37] != 0) return {};
  character* requester = boothRequester(zone, client, message);
  if (!requester) return {};
  character& c = *requester;
  if (!client->missionOffer || !c.missions.empty() || !c.inventory ||
      !repeatsOffer(message, client->missionOffer->offer))
    return {};
  const missionOffer& offer = client->missionOffer->offer;
  const gameContent& content = gameTables(zone);
  const auto booth = content.MissionBooths.find(offer.booth);
  // Tested again because the player may have moved, filled the inventory or left the team since
  // the offer.
  if (booth == content.MissionBooths.end() || !missionBoothEligibility(zone, *client, booth->second).eligible)
    return {};

  if (!zone.identities) return error("the world has no item identities");
  auto keyID = reserveItems(*zone.identities, zone.nextItem, 1);
  if (!keyID) return keyID.error();
  playerInventory inventory = *c.inventory;
  const ownedItem key{.ID = *keyID,
                      .Type = missionKeyIdentity,
                      .Template = missionKeyTemplate,
                      .Quality = 1,
                      .Slot = firstFreeInventorySlot(inventory),
                      .Count = 1,
                      .Ammo = 0};
  inventory.LastID = key.ID;
  inventory.Items.push_back(key);

  const wallTime now = zone.clock->wallNow();
  auto mission = std::make_shared<acceptedMission>();
  // The key's item id doubles as the mission's id.
  mission->id = key.ID;
  mission->owner = c.id;
  mission->offer = offer;
  mission->expiresAt = now + missionLifetime;
  auto layout = missionLayoutBytes(offer.seed);
  if (!layout) return layout.error();
  mission->layout.assign(layout->begin(), layout->end());

  auto store = itemStoreOf(zone, c, inventory);
  if (!store) return store.error();
  // The store and this method share one mission object, so what is written into it further down is
  // seen on both sides.
  store->mission = mission;
  if (error err = stageMissionDoors(zone, *mission)) return err;
  auto encounters = stageMissionEncounters(zone, *mission);
  if (!encounters) return encounters.error();
  store->spawnedNPCs = std::move(*encounters);
  if (zone.world) {
    if (error err = stageMissionObjective(zone, *store, *mission)) return err;
    // The values are copied into the shared object rather than the pointer swapped, because the
    // store's `mission` points at that object.
    if (store->updatedMission) {
      *mission = *store->updatedMission;
      store->updatedMission.reset();
    }
    // Keeps the inventory held in memory in step with the last id the store is written with.
    inventory.LastID = store->LastID;
  }
  MissionTemplate& definition = mission->offer.definition;
  // Dropped after the staging, which gets the mission with its full definition. The single
  // `RewardItem` stays: the journal shows it and the return tests it.
  definition.RewardItems.clear();
  definition.Encounters.clear();
  definition.PassageDoor = 0;
  if (error err = writeItemStore(zone, std::move(*store))) return err;

  // The commit filled in the mission's world and door ids.
  c.inventory = box<playerInventory>::of(std::move(inventory));
  c.missions.push_back(mission);
  // Only a zone without `world` lists the mission for expiry here.
  if (!zone.world) zone.missionExpiry.push_back(mission);
  // `offer` refers into what is released here, so the packets below read the mission's own copy.
  client->missionOffer.reset();
  const std::array<std::uint32_t, 4> added{missionKeyTemplate, missionKeyTemplate, 1, 1};
  std::array<std::uint8_t, 16> body{};
  for (std::size_t i = 0; i < added.size(); ++i) putU32(body, 4 * i, added[i]);
  return sendAll(*client,
                 {messagePacket(inventoryAdditionMessage, characterIdentity, c.id, body),
                  missionJournalPacket(content, *mission, now)},
                 now);
}

}  // namespace qv
