// The end of a pet: expiry, retirement with its stored rows, removal from
// the zone, and the cross-zone news between a pet and an owner in different
// zones.
#include "combat/fights.hpp"
#include "protocol/message_types.hpp"
#include "database/database_writer.hpp"
#include "npc/npc_types.hpp"
#include "npc_rules/npc_packets.hpp"
#include "npc_rules/npc_ticks.hpp"
#include "npc_rules/pets.hpp"
#include "protocol/bytes.hpp"
#include "task/log.hpp"
#include "world/cross_zone.hpp"
#include "world/npc_restore.hpp"
#include "world/world_runtime.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

std::vector<std::uint8_t> petRemovedPacket(std::uint32_t owner, std::uint32_t pet) {
  std::array<std::uint8_t, 8> body{};
  putU32(body, 0, characterIdentity);
  putU32(body, 4, pet);
  return messagePacket(petRemovedMessage, characterIdentity, owner, body);
}

// Whether the client sees the owner: its own client, a client that shows it
// as a player, or for an NPC owner one that shows that NPC.
bool knowsPetOwner(const worldClient& client, const character& owner) {
  return client.id == owner.id || (owner.npc ? client.npcs.contains(owner.id) : client.players.contains(owner.id));
}

// Tells the owner's viewers on its playfield that the pet is gone.
void tellOwnerViewers(server& zone, const character& owner, std::uint32_t pet, combatOutbox& outbox) {
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->ready || !knowsPetOwner(*client, owner)) continue;
    auto seen = zone.characters.find(id);
    if (seen == zone.characters.end() || !seen->second || seen->second->playfield != owner.playfield) continue;
    queuePacket(outbox, client, sharePacket(petRemovedPacket(owner.id, pet)));
    queuePacket(outbox, client, sharePacket(petCounterPacket(owner)));
  }
}

}  // namespace

void expirePets(server& zone, wallTime now, combatOutbox& outbox) {
  for (std::size_t i = 0; i < zone.petExpiry.size();) {
    const std::shared_ptr<character> pet = zone.petExpiry[i];
    if (!pet || !pet->pet || pet->pet->expiresAt == wallTime{} || now < pet->pet->expiresAt) {
      ++i;
      continue;
    }
    if (error err = retirePet(zone, *pet, outbox)) {
      logf("Pet expiry: {}", err);
      ++i;
      continue;
    }
    // The retired pet left the list; the next one now stands at i. Should it
    // still be there, move on so that the walk ends.
    if (i < zone.petExpiry.size() && zone.petExpiry[i] == pet) ++i;
  }
}

void expirePets(server& zone, wallTime now) {
  combatOutbox outbox;
  expirePets(zone, now, outbox);
  sendCombatUpdates(zone, outbox, "Pet expiry");
}

error retirePet(server& zone, character& pet, combatOutbox& outbox) {
  characterRemovalWrite write(pet.id);
  if (error err = commitWrite(zone, write)) return err;
  removePet(zone, pet, zone.clock->wallNow(), outbox);
  return {};
}

void removePet(server& zone, character& pet, wallTime, combatOutbox& outbox) {
  // The zone's tables may hold the last reference to the pet.
  const std::shared_ptr<character> keep = zone.characters.contains(pet.id) ? zone.characters[pet.id] : nullptr;
  cancelCombat(zone, pet.id, outbox);
  const std::uint32_t ownerID = pet.pet ? pet.pet->owner : 0;
  auto heldOwner = zone.characters.find(ownerID);
  character* owner = heldOwner != zone.characters.end() && heldOwner->second ? heldOwner->second.get() : nullptr;
  if (owner) owner->pets.erase(pet.id);
  removeNPC(zone, pet.id);
  if (zone.savedNPCs) zone.savedNPCs->erase(pet.id);
  std::erase_if(zone.petExpiry, [&](const std::shared_ptr<character>& p) { return !p || p->id == pet.id; });

  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->ready) continue;
    auto seen = zone.characters.find(id);
    const bool here = seen != zone.characters.end() && seen->second && seen->second->playfield == pet.playfield;
    if (id != ownerID && !here) continue;
    if (id == ownerID || client->players.contains(ownerID))
      queuePacket(outbox, client, sharePacket(petRemovedPacket(ownerID, pet.id)));
    if (owner && knowsPetOwner(*client, *owner)) queuePacket(outbox, client, sharePacket(petCounterPacket(*owner)));
    if (client->npcs.contains(pet.id)) {
      client->npcs.erase(pet.id);
      queuePacket(outbox, client, sharePacket(messagePacket(removalMessage, characterIdentity, pet.id)));
    }
  }
  // An owner in another zone hears of it there; without a world there is no
  // other zone to tell.
  if (!owner && ownerID != 0 && zone.world) {
    if (error err = sendWorldMessage(*zone.world, ownerID, std::make_shared<petRetired>(ownerID, pet.id)))
      logf("Pet retirement: {}", err);
  }
}

error petDismissal::execute(server& zone) {
  auto held = zone.characters.find(pet);
  if (held == zone.characters.end() || !held->second || !held->second->pet || held->second->pet->owner != owner)
    return {};
  const std::shared_ptr<character> keep = held->second;
  combatOutbox outbox;
  if (error err = retirePet(zone, *keep, outbox)) return err;
  sendCombatUpdates(zone, outbox, "Pet dismissal");
  return {};
}

error petRetired::execute(server& zone) {
  auto held = zone.characters.find(owner);
  if (held == zone.characters.end() || !held->second) return {};
  character& c = *held->second;
  c.pets.erase(pet);
  combatOutbox outbox;
  tellOwnerViewers(zone, c, pet, outbox);
  sendCombatUpdates(zone, outbox, "Pet retirement");
  return {};
}

}  // namespace qv
