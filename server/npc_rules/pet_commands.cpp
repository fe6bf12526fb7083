// The owner's commands to its pets (follow, stay, attack, dismiss) and the
// pets' own movement between commands in the 60 Hz movement step.
#include "combat/fights.hpp"
#include "protocol/message_types.hpp"
#include "combat/threat.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "movement/movement_packets.hpp"
#include "npc/npc_types.hpp"
#include "npc_rules/handlers.hpp"
#include "npc_rules/navigation_workers.hpp"
#include "npc_rules/npc_motion.hpp"
#include "npc_rules/pets.hpp"
#include "protocol/bytes.hpp"
#include "task/log.hpp"
#include "world/cross_zone.hpp"
#include "world/follow_packets.hpp"
#include "world/npc_activity.hpp"
#include "world/npc_restore.hpp"
#include "world/world_runtime.hpp"
#include "world/acting_player.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace qv {

namespace {

constexpr std::size_t petCommandLength = 36;
constexpr std::uint32_t followCommand = 1;
// Handled exactly like followCommand: both end in the switch's default case.
constexpr std::uint32_t followCommandAlso = 2;
constexpr std::uint32_t stayCommand = 4;
constexpr std::uint32_t attackCommand = 7;
constexpr std::uint32_t dismissCommand = 10;
constexpr std::uint32_t emptyCommandList = 1009;

// A vehicle in slot 1 keeps the owner's pets out of fights.
bool ownerInVehicle(const character& owner) {
  if (!owner.inventory) return false;
  return std::ranges::any_of(owner.inventory->Items, [](const ownedItem& i) {
    // Template and quality must match as a pair: 117294 at quality 15 counts, at quality 30 it
    // does not.
    return i.Slot == 1 && i.Type == gearIdentity &&
           ((i.Template == 117294 && i.Quality == 15) || (i.Template == 117322 && i.Quality == 30));
  });
}

// The NPC the owner's selected target names, when its pets may attack it.
std::shared_ptr<character> petAttackTarget(const server& zone, const worldClient& client, const character& owner) {
  if (ownerInVehicle(owner) || client.selectedTarget[0] != characterIdentity) return nullptr;
  auto held = zone.characters.find(client.selectedTarget[1]);
  if (held == zone.characters.end() || !held->second) return nullptr;
  const std::shared_ptr<character>& target = held->second;
  // Refuses players, pets, the dead and NPCs on another playfield. The client must also be showing
  // the NPC at present, so a stale selection gives no target.
  if (!target->npc || target->pet || !attackableNPC(zone, *target) || !client.npcs.contains(target->id) ||
      target->health == 0 || target->playfield != owner.playfield)
    return nullptr;
  return target;
}

// A fresh motion with its home where the pet stands, the zone's geometry and
// its movement brought up to now.
void restartPetMotion(server& zone, character& pet, wallTime now) {
  const movementTables t = movementTablesOf(zone);
  pet.geometry = zone.geometry;
  // Replaces the whole motion, and with it any old route, destination and retry time. Both orders
  // that come here call cancelNPCRoute first.
  pet.motion = box<npcMotion>::of(npcMotion{.roaming = false, .home = pet.position});
  anchorMovement(t, pet, now);
}

// Ends what the pet was doing: its route request, its threat and its attack.
void dropPetOrders(server& zone, character& pet, combatOutbox& outbox) {
  cancelNPCRoute(zone, pet);
  pet.threat.clear();
  stopAttack(zone, pet, outbox);
}

// Halts the pet but keeps its motion and follow target, so following can resume. It sends nothing;
// telling the clients is left to the caller.
void stopPetWalk(character& pet) {
  if (pet.motion) {
    pet.motion->route.clear();
    pet.motion->moving = false;
  }
  if (pet.movement) {
    pet.movement->velocity = {};
    pet.movement->speed = 0;
  }
}

// A zero expiresAt means the pet does not expire. The moment itself already counts as expired.
bool petExpired(const character& pet, wallTime now) {
  return pet.pet && pet.pet->expiresAt != wallTime{} && !(now < pet.pet->expiresAt);
}

}  // namespace

// Checks the message, then applies the command to each of the owner's pets and sends the collected
// updates once at the end. Only a message that is too short is an error; other mismatches are
// ignored without an answer.
error handlePetCommand(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> m) {
  if (m.size() < petCommandLength) return error("invalid pet command length");
  if (m.size() != petCommandLength || !client->target) return {};
  const std::uint32_t command = getU32(m, 16);
  const bool known = command == followCommand || command == followCommandAlso || command == stayCommand ||
                     command == attackCommand || command == dismissCommand;
  if (getU32(m, 4) != characterIdentity || getU32(m, 8) != client->id || !known || getU32(m, 20) != 0 ||
      getU32(m, 24) != emptyCommandList || getU32(m, 28) != 0 || getU32(m, 32) != 0)
    return {};
  const std::shared_ptr<character> owner = actingPlayer(zone, client);
  if (!owner) return {};

  std::shared_ptr<character> target;
  if (command == attackCommand) {
    // Chosen once for all pets and before any is touched, so an attack order without a valid
    // target leaves them doing what they did.
    target = petAttackTarget(zone, *client, *owner);
    if (!target) return {};
  }
  const wallTime now = zone.clock->wallNow();
  const movementTables t = movementTablesOf(zone);
  combatOutbox outbox;
  // A copy of the ids, because retiring a pet erases it from owner->pets during the walk.
  const std::vector<std::uint32_t> pets(owner->pets.begin(), owner->pets.end());
  for (std::uint32_t id : pets) {
    auto heldPet = zone.characters.find(id);
    if (heldPet == zone.characters.end() || !heldPet->second) {
      // A pet that is not in this zone can only be dismissed, by a message that retires it where
      // it is. The other commands skip it.
      if (command != dismissCommand || !zone.world) continue;
      if (error err = sendWorldMessage(*zone.world, id, std::make_shared<petDismissal>(owner->id, id)))
        logf("Pet dismissal: {}", err);
      continue;
    }
    // Retirement takes the pet out of the zone's tables; this reference keeps the object alive
    // while `pet` is in use.
    const std::shared_ptr<character> keep = heldPet->second;
    character& pet = *keep;
    // Comes before the checks below, so a dead, expired or distant pet can still be dismissed.
    if (command == dismissCommand) {
      if (error err = retirePet(zone, pet, outbox)) logf("Pet dismissal: {}", err);
      continue;
    }
    if (pet.health == 0 || pet.playfield != owner->playfield || petExpired(pet, now)) continue;
    switch (command) {
      case attackCommand:
        // Repeating the order on the same target must not restart the fight that is under way.
        if (pet.fighting == target->id) break;
        cancelNPCRoute(zone, pet);
        pet.followTarget = 0;
        if (pet.pet) pet.pet->paused = false;
        queueCombat(zone, outbox, pet, *owner, {petFollowPacket(pet, 0)});
        restartPetMotion(zone, pet, now);
        pet.threat.clear();
        stopAttack(zone, pet, outbox);
        startAttack(zone, pet, *target, now, outbox);
        break;
      case stayCommand:
        dropPetOrders(zone, pet, outbox);
        pet.followTarget = 0;
        if (pet.pet) pet.pet->paused = false;
        // With no motion and no follow target, advancePetFollowing passes the pet over, which is
        // what keeps it in place.
        pet.motion.reset();
        (void)action(t, pet, fullStopAction);
        queueCombat(zone, outbox, pet, pet, {petFollowPacket(pet, 0)});
        break;
      default:  // follow
        dropPetOrders(zone, pet, outbox);
        restartPetMotion(zone, pet, now);
        // The walking itself happens in advancePetFollowing, which steers by this id at each step.
        pet.followTarget = owner->id;
        noteTraces(zone, pet);
        if (pet.pet) pet.pet->paused = false;
        (void)action(t, pet, runAction);
        queueCombat(zone, outbox, pet, *owner, {petFollowPacket(pet, owner->id)});
        break;
    }
  }
  sendCombatUpdates(zone, outbox, "Pet command");
  return {};
}

// Moves each pet that is fighting, returning or following by the time since its own last move.
// Fights and returns go through advanceNPCPursuit; following is handled here, with planned routes
// where the playfield has a collision world and straight towards the owner elsewhere.
void advancePetFollowing(server& zone, wallTime now, combatOutbox& outbox) {
  if (zone.petExpiry.empty()) return;
  // The copy keeps the walk valid, and the pets alive, should a step change the zone's list.
  const std::vector<std::shared_ptr<character>> pets = zone.petExpiry;
  const bool geometry = static_cast<bool>(zone.geometry);
  for (const auto& held : pets) {
    if (!held) continue;
    character& pet = *held;
    const bool pursuing = pet.motion && (pet.fighting != 0 || pet.motion->returning);
    if (!pursuing && pet.followTarget == 0) continue;
    if (!npcActive(zone, pet, now)) continue;
    playerMovement& m = movementOf(pet);
    // After a gap of 2 s the pet moves by 0.25 s only, and a clock that went backwards gives 0.
    const double dt = std::clamp(std::chrono::duration<double>(now - m.updatedAt).count(), 0.0, 0.25);
    m.updatedAt = now;

    if (pursuing) {
      if (combatParticipantAvailable(zone, &pet, now)) {
        (void)advanceNPCPursuit(zone, pet, now, outbox, dt);
      } else {
        cancelCombat(zone, pet.id, outbox);
        cancelNPCRoute(zone, pet);
        pauseNPCMotion(zone, pet, outbox);
        if (pet.motion) pet.motion->returning = false;
      }
      continue;
    }

    auto heldOwner = zone.characters.find(pet.followTarget);
    const character* owner =
        heldOwner != zone.characters.end() && heldOwner->second ? heldOwner->second.get() : nullptr;
    auto ownerClient = zone.clients.find(pet.followTarget);
    const bool present = ownerClient != zone.clients.end() && ownerClient->second && ownerClient->second->ready &&
                         !ownerClient->second->loading;
    const bool may = pet.health > 0 && !petExpired(pet, now) && owner && owner->health > 0 &&
                     owner->playfield == pet.playfield && present;
    if (!may) {
      // The paused flag lets the stop message go out once rather than at every step. The follow
      // target stays set, so the pet sets off again by itself when the owner is available.
      if (pet.pet && !pet.pet->paused) {
        pet.pet->paused = true;
        stopPetWalk(pet);
        queueCombat(zone, outbox, pet, pet, {petFollowPacket(pet, 0)});
      }
      continue;
    }
    if (pet.pet && pet.pet->paused) {
      pet.pet->paused = false;
      queueCombat(zone, outbox, pet, *owner, {petFollowPacket(pet, owner->id)});
    }
    if (!pet.motion) pet.motion = box<npcMotion>::of(npcMotion{.roaming = false, .home = pet.position});
    npcMotion& motion = *pet.motion;
    const vec3 target = owner->position;
    // Close enough: the walk ends without clearing the follow target, so the pet starts again when
    // the owner moves away.
    if (pursuitArrived(zone, pet, target)) {
      cancelNPCRoute(zone, pet);
      stopPetWalk(pet);
      continue;
    }
    const bool physical = geometry && zone.geometry->physical(pet.playfield);
    if (physical) {
      // Entered while a request is open, or when there is no route and the retry time has come.
      // Until requestNPCRoute answers true the pet waits.
      if (motion.navigation || (motion.route.empty() && !(now < motion.routeRetry))) {
        if (!requestNPCRoute(zone, pet, now, target)) continue;
        motion.destination = target;
        motion.routeRetry = now + std::chrono::seconds(1);
      }
      // A request may finish without a route. The pet then stands until routeRetry, one second
      // later, instead of asking at every step.
      if (motion.route.empty()) continue;
    }
    const vec3 before = pet.position;
    const auto [arrived, blocked] = advanceNPCMotion(zone, pet, dt, target);
    (void)arrived;
    indexNPC(zone, pet);
    motion.moving = !blocked;
    if (blocked) {
      // The route led into an obstacle, so it is dropped and a new one is asked for after a second
      // at the earliest.
      motion.route.clear();
      motion.routeRetry = now + std::chrono::seconds(1);
    } else if (physical) {
      const auto far = [&](const vec3& p) {
        const float dx = p[0] - target[0], dy = p[1] - target[1], dz = p[2] - target[2];
        return dx * dx + dy * dy + dz * dz >= 1.0f;
      };
      // Replans when the route is used up or ends 1 m or more from the owner. Compared squared: an
      // end off by 1.2 and 0.9 gives 2.25 and replans, one off by 0.5 and 0.5 gives 0.5 and stays.
      if (motion.route.empty() || far(motion.route.back())) (void)requestNPCRoute(zone, pet, now, target);
    }
    // A pet that did not move sends no correction.
    if (pet.position != before) queueCombat(zone, outbox, pet, pet, {npcMovementPacket(pet, positionCorrectionAction)});
  }
}

}  // namespace qv
