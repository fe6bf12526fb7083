#pragma once
// Pets: NPCs a player owns. The summoning programs and the pets they make,
// the owner's pet messages, the summon with its one item-store write, the
// ownership read back from the database, the end of a pet (expiry,
// dismissal, death) with the news carried to an owner in another zone, and
// the owner's commands and the pets' following. At most one pet per player.
// Zone task only.
#include "gamedata/types.hpp"
#include "items/inventory.hpp"
#include "protocol/message_packet.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"
#include "world/zone_runtime.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qv {

struct NPCCombatProfile;

inline constexpr std::uint32_t automatonProgram = 43325;

// What a summoning program makes: level, lifetime and name.
struct petSummon {
  std::uint16_t level = 0;
  std::uint32_t seconds = 0;
  std::string name;
};
// The summon of one of the four summoning programs with its exact record;
// none for any other program or record.
std::optional<petSummon> petSummonOf(const gameContent& content, std::uint32_t program);

// The combat profile the server gives a pet: the automaton's for program
// 43325, otherwise the summoned pet's at `level`.
std::shared_ptr<const NPCCombatProfile> petCombatProfile(std::uint32_t program, std::uint16_t level);

// The owner's pet messages on its join and when its client reports ready:
// the membership list, then the follow message of each following pet on the
// owner's playfield that is not waiting for it.
gameMessages petOwnerPackets(server& zone, const character& owner);

// Summons the pet of `program` for `owner` (the caller's edited copy, whose
// inventory and current vitals the same write stores) at `now`. On success
// the pet is in the zone and on `petExpiry`, and the copy lists it.
error createPet(server& zone, character& owner, std::uint32_t program, wallTime now);

// Gives the stored pet ownerships to the pets and owners the zone holds.
error loadPets(server& zone);

// Retires every pet whose time has run out; a failure is logged and retried
// at the next step. The form without an outbox sends what the removals show
// at once.
void expirePets(server& zone, wallTime now, combatOutbox& outbox);

// Deletes the pet's stored rows, then takes it out of the zone.
error retirePet(server& zone, character& pet, combatOutbox& outbox);

// Takes a pet out of its zone and its owner's pets for good; clients are
// told, and an owner in another zone is told through the world directory.
void removePet(server& zone, character& pet, wallTime now, combatOutbox& outbox);

// The dismissal of a pet that lives in another zone than its owner.
class petDismissal final : public zoneCommand {
 public:
  petDismissal(std::uint32_t o, std::uint32_t p) : owner(o), pet(p) {}
  error execute(server& zone) override;
  const std::uint32_t owner;
  const std::uint32_t pet;
};

// The news, for the owner's zone, that a pet in another zone has ended.
class petRetired final : public zoneCommand {
 public:
  petRetired(std::uint32_t o, std::uint32_t p) : owner(o), pet(p) {}
  error execute(server& zone) override;
  const std::uint32_t owner;
  const std::uint32_t pet;
};

// ---- the engineer automaton

// Whether the item is the robot shell (template 43328, quality 1, one of
// it) with its exact record.
bool engineerShell(const gameContent& content, const ownedItem& item);
// The first general inventory slot (64 to 93) no item takes; 94 when all are
// taken.
std::uint32_t freeSlot(const playerInventory& inventory);
// Puts a new shell into the caster's inventory for 4 credits; the caster is
// the nano step's prepared copy, whose vitals the same write stores.
result<ownedItem> createEngineerShell(server& zone, character& caster, wallTime now);

// Moves the zone's pets one movement tick, after the players moved: fighting
// and returning pets pursue, following pets run after their owners.
void advancePetFollowing(server& zone, wallTime now, combatOutbox& outbox);

}  // namespace qv
