/*
 * Recognises the summoning programs, makes the pet of a program or the automaton, builds the
 * messages an owner gets about its pets, and ties stored ownerships together again. Ownership is
 * held twice: the pet's ownedPet box names the owner, and the owner's pets set lists the pet.
 * createPet takes level, lifetime and name from petSummonOf and the profile from petCombatProfile,
 * and lists the pet with its owner only once the write has succeeded. loadPets fills both sides
 * from the database, so the characters must already be in the zone when it runs.
 */
#include "npc_rules/pets.hpp"
#include "protocol/message_types.hpp"

#include "combat/nano_casts.hpp"
#include "database/identities.hpp"
#include "database/world_reads.hpp"
#include "gamedata/load.hpp"
#include "gamedata/npc_combat.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "npc/npc_types.hpp"
#include "npc_rules/npc_packets.hpp"
#include "protocol/bytes.hpp"
#include "world/character_record.hpp"
#include "world/character_stats.hpp"
#include "world/follow_packets.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace qv {

namespace {
constexpr std::uint16_t petAppearance = 229;

// The values a program's record has to carry; petSummonOf refuses a record that differs in level,
// seconds or text.
struct summonRecord {
  std::uint32_t program;
  std::uint16_t level;
  std::int32_t seconds;
  std::string_view text;
};
constexpr std::array<summonRecord, 4> summonRecords{{
    {43324, 1, 600,
     "0000000002000000000000000000000000000000a186010001000000830000008200000000000000070000000700000000000000"},
    {43725, 2, 600,
     "0000000002000000000000000000000000000000a186010001000000830000008200000000000000120000001200000000000000"},
    {43719, 6, 700,
     "0000000002000000000000000000000000000000a186010001000000830000008200000000000000280000002800000000000000"},
    {43745, 8, 700,
     "0000000002000000000000000000000000000000a186010001000000830000008200000000000000330000003300000000000000"},
}};
constexpr std::uint32_t firstSummonProgram = 43324;

struct petKind {
  std::uint32_t monsterData;
  std::string_view definition;
  std::array<std::uint32_t, 2> weapons;
};
constexpr petKind summonedPet{96195, "pet/PT50", {120637, 120638}};
constexpr petKind automatonPet{17649, "pet/PT01", {120652, 120653}};

// The header names the owner and the eight-byte body names the pet: identity type at offset 0, id
// at offset 4.
std::vector<std::uint8_t> petWordsPacket(std::uint32_t type, std::uint32_t owner, std::uint32_t pet) {
  std::array<std::uint8_t, 8> body{};
  putU32(body, 0, characterIdentity);
  putU32(body, 4, pet);
  return messagePacket(type, characterIdentity, owner, body);
}

}  // namespace

// Each check makes the next access valid: the section count before index 2, the Functions pointer
// before its size, the argument count before a[0] to a[3].
std::optional<petSummon> petSummonOf(const gameContent& content, std::uint32_t program) {
  const auto kind = std::ranges::find(summonRecords, program, &summonRecord::program);
  if (kind == summonRecords.end()) return std::nullopt;
  const Item* record = content.nano(program);
  if (!record || record->RecordType != 1040005 || record->Undecoded || record->Sections.size() != 4)
    return std::nullopt;
  const ItemSection& third = record->Sections[2];
  if (third.Type != 2 || third.Subtype != 0 || !third.Functions || third.Functions->size() != 1) return std::nullopt;
  const ItemFunction& f = third.Functions->front();
  const bool shape = f.ID == summonFunction && f.HeaderWords == std::array<std::uint32_t, 2>{0, 4} &&
                     f.Requirements.empty() && f.TickCount == 1 && f.TickInterval == 0 && f.Target == 1 &&
                     f.ArgumentHeader == 9 && f.Arguments.size() == 4;
  if (!shape) return std::nullopt;
  const std::vector<ItemArgument>& a = f.Arguments;
  // For program 43719 the arguments must read PT50, 6, 700 and the text of its row.
  if (a[0].Code != "PT50" || a[1].Integer != kind->level || a[2].Integer != kind->seconds ||
      a[3].BytesHex != kind->text)
    return std::nullopt;
  std::string name = program == firstSummonProgram ? "Anger Manifestation" : record->Name.str();
  return petSummon{kind->level, static_cast<std::uint32_t>(kind->seconds), std::move(name)};
}

// False for the automaton's program too, as it has no row in summonRecords; createPet handles that
// one separately.
bool petSummonNano(const server& zone, std::uint32_t program) {
  return petSummonOf(gameTables(zone), program).has_value();
}

// A summoned pet grows with its level: level 6 gives skills of 5 * 6 = 30 and health of 17 * 6 =
// 102. The automaton has 5 and 40 whatever level is passed.
std::shared_ptr<const NPCCombatProfile> petCombatProfile(std::uint32_t program, std::uint16_t level) {
  auto profile = std::make_shared<NPCCombatProfile>();
  const bool automaton = program == automatonProgram;
  const std::int32_t skill = automaton ? 5 : 5 * std::int32_t{level};
  profile->Health = automaton ? 40 : 17u * level;
  for (std::uint32_t s : {100u, 153u, 154u, 155u, 168u}) profile->Skills[s] = skill;
  profile->Weapon = automaton ? automatonPet.weapons : summonedPet.weapons;
  profile->AggDef = 75;
  return profile;
}

// An owner without pets still gets a packet here, with the value 0, whereas petMembershipPackets
// sends nothing for an empty set.
std::vector<std::uint8_t> petCounterPacket(const character& owner) {
  return characterStatPacket(owner.id, 251, static_cast<std::uint32_t>(owner.pets.size()));
}

gameMessages petMembershipPackets(const character& owner) {
  gameMessages out;
  if (owner.pets.empty()) return out;
  out.push_back(petCounterPacket(owner));
  for (std::uint32_t pet : owner.pets) out.push_back(petWordsPacket(petMembershipMessage, owner.id, pet));
  return out;
}

gameMessages petOwnerPackets(server& zone, const character& owner) {
  gameMessages out = petMembershipPackets(owner);
  for (std::uint32_t id : owner.pets) {
    auto held = zone.characters.find(id);
    // The set can list a pet the zone does not hold, because loadPets adds the id without looking
    // for the pet.
    if (held == zone.characters.end() || !held->second) continue;
    const character& pet = *held->second;
    if (pet.followTarget == 0 || pet.playfield != owner.playfield || (pet.pet && pet.pet->paused)) continue;
    out.push_back(petFollowPacket(pet, owner.id));
  }
  return out;
}

error createPet(server& zone, character& owner, std::uint32_t program, wallTime now) {
  if (!owner.pets.empty()) return error("pet summon cannot allocate another owned NPC");
  const bool automaton = program == automatonProgram;
  // Empty for the automaton, so each later use of summon stands behind a test of automaton; for
  // other programs the next line ensures it holds a value.
  const std::optional<petSummon> summon = automaton ? std::nullopt : petSummonOf(gameTables(zone), program);
  if (!automaton && !summon) return errorf("program {} summons no pet", program);
  if (!zone.identities) return error("the world has no NPC identities");
  auto id = reserveNPC(*zone.identities, zone.nextNPC);
  if (!id) return id.error();

  const movementTables t = movementTablesOf(zone);
  // Movement is advanced on a copy: the pet appears where the owner stands at now, while the
  // owner's own position stays as it was.
  character standing = owner;
  if (standing.followTarget == 0 && standing.movement) (void)advanceMovement(t, standing, now);
  const auto [x, y, z, w] = standing.rotation;
  // Two units along the owner's local x axis, turned by its unit quaternion. No rotation gives (2,
  // 0, 0); a quarter turn about y (y = w = 0.707) gives (0, 0, -2).
  const vec3 offset{2 - 4 * y * y - 4 * z * z, 4 * x * y + 4 * z * w, 4 * x * z - 4 * y * w};

  const petKind& kind = automaton ? automatonPet : summonedPet;
  auto pet = std::make_shared<character>();
  pet->id = *id;
  pet->npc = true;
  pet->name = automaton ? "Feeble Automaton" : summon->name;
  pet->playfield = owner.playfield;
  pet->position = {standing.position[0] + offset[0], standing.position[1] + offset[1],
                   standing.position[2] + offset[2]};
  pet->rotation = standing.rotation;
  pet->appearance = petAppearance;
  pet->monsterData = kind.monsterData;
  pet->npcDefinitionID = std::string(kind.definition);
  pet->level = automaton ? 1 : summon->level;
  // The automaton has no lifetime to add, so its expiry stays the zero time.
  const wallTime expiresAt = automaton ? wallTime{} : now + std::chrono::seconds(summon->seconds);
  pet->pet =
      box<ownedPet>::of(ownedPet{.owner = owner.id, .program = program, .expiresAt = expiresAt, .paused = false});
  pet->combatProfile = petCombatProfile(program, pet->level);
  // Both maxima are worked out from the pet itself, so they come after its level and combat
  // profile are set.
  pet->health = maximumHealth(*zone.statTables, *pet);
  pet->nano = maximumNano(*zone.statTables, *pet);

  static const playerInventory noItems;
  auto store = itemStoreOf(zone, owner, owner.inventory ? *owner.inventory : noItems);
  if (!store) return store.error();
  // Read once, so that the vitals in the write and the owner's savedVitals below are the same
  // values.
  const playerVitals current = vitals(owner);
  store->spawnedNPCs = {pet};
  store->vitalUpdate = playerVitalUpdate{.ID = owner.id, .Vitals = current};
  if (error err = writeItemStore(zone, std::move(*store))) return err;

  // Changed only after the write succeeded; an earlier return leaves the owner's pet set and
  // savedVitals untouched.
  owner.pets.insert(pet->id);
  owner.savedVitals = current;
  return {};
}

// The pet and the owner are looked up separately, so a row whose other half is not in this zone
// still updates the half that is.
error loadPets(server& zone) {
  if (!zone.db) return databaseClosed();
  return forEachPet(*zone.db, [&](const statement& row) -> error {
    std::uint32_t id = 0, owner = 0, program = 0;
    wallTime expiresAt{};
    if (error err = row.scan(id, owner, program, expiresAt)) return err;
    if (auto held = zone.characters.find(id); held != zone.characters.end() && held->second) {
      const std::shared_ptr<character>& pet = held->second;
      // A row carries no paused state, so a loaded pet starts unpaused.
      pet->pet =
          box<ownedPet>::of(ownedPet{.owner = owner, .program = program, .expiresAt = expiresAt, .paused = false});
      pet->combatProfile = petCombatProfile(program, pet->level);
      // The search keeps a pet from being listed for expiry twice if it is already there.
      if (std::ranges::find(zone.petExpiry, pet) == zone.petExpiry.end()) zone.petExpiry.push_back(pet);
    }
    if (auto held = zone.characters.find(owner); held != zone.characters.end() && held->second)
      held->second->pets.insert(id);
    return {};
  });
}

}  // namespace qv
