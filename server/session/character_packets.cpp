/*
 * Builds the messages that describe characters: the look shown to clients, the title, a player's
 * own full state and its combat stats. One body writer serves both forms of the look message,
 * whether it is returned alone or added to a batch. NPC looks can also be kept per zone and are
 * rebuilt only when a value they depend on differs. The formats are sequential, with flags and
 * counts ahead of what they describe, so the code settles conditions and filters lists before it
 * writes them.
 */
#include "session/character_packets.hpp"
#include "protocol/message_types.hpp"

#include "gamedata/load.hpp"
#include "gamedata/npc_combat.hpp"
#include "gamedata/npc_scripts.hpp"
#include "database/item_records.hpp"
#include "items/equipment.hpp"
#include "items/inventory.hpp"
#include "items/item_templates.hpp"
#include "movement/movement.hpp"
#include "movement/movement_stats.hpp"
#include "movement/sneaking.hpp"
#include "protocol/packet_reader.hpp"
#include "session/appearance.hpp"
#include "world/character_stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <string_view>
#include <tuple>
#include <unordered_map>

namespace qv {

namespace {

// An empty list is therefore written as 1009 and one with two entries as 3027.
constexpr std::uint32_t listUnit = 1009;  // list counts are written as (n + 1) × 1009

// NPC spawn definitions the client always offers a dialogue for, even without
// a scripted talk.
constexpr std::array<std::string_view, 3> fixedDialogueNPCs{
    "4604/district/0/fixed/0",
    "4604/district/0/fixed/1",
    "4604/district/0/fixed/19",
};

// Flag bits of the character message.
constexpr std::uint32_t flagPlainNPC = 0x1;
constexpr std::uint32_t flagShownNPC = 0x2;
constexpr std::uint32_t flagShownBody = 0x8;
constexpr std::uint32_t flagBody = 0x10 | 0x80;
constexpr std::uint32_t flagAlways = 0x40 | 0x200;
// The two wide flags announce that a later field takes two bytes instead of one. The flag and the
// width written must agree, or the reader loses its place in everything that follows.
constexpr std::uint32_t flagWideLevel = 0x1000;
constexpr std::uint32_t flagWideRunSpeed = 0x2000;
constexpr std::uint32_t flagShownNPCLook = 0x40000;
constexpr std::uint32_t flagDialogue = 0x08000000;

// In the order of appearanceAssetIDs::textures, since the same index is used for the name and the
// texture.
constexpr std::array<std::string_view, 5> bodyPartNames{"arms", "feet", "hands", "legs", "body"};

struct material {
  std::string_view name;
  std::array<std::uint32_t, 3> values;
};
constexpr std::array<material, 4> playerMaterials{{
    {"Material #2b", {30043, 0, 0}},
    {"Material #2a", {30044, 0, 0}},
    {"Material #7", {38586, 38585, 0}},
    {"Material #8", {38584, 38585, 0}},
}};
constexpr std::array<std::uint32_t, 8> playerTrailer{70292, 70293, 142, 1, 42033, 42032, 144, 1};

// The low 16 bits of v × scale truncated toward zero, exact for every finite
// value; a value that is not finite packs as 0.
std::uint16_t packedCoordinate(float v, float scale) {
  // Scaling by 8 keeps eighths of a unit: 960.0 becomes 7680, and -1.5 becomes -12.
  const double scaled = std::trunc(static_cast<double>(v * scale));
  if (!std::isfinite(scaled)) return 0;
  // Wraps into 0 to 65535 before the integer cast, which would be undefined for large
  // floating-point values. The -12 above becomes 65524, and 65600 becomes 64.
  const double low = std::fmod(scaled, 65536.0);  // same sign as scaled
  return static_cast<std::uint16_t>(static_cast<std::int32_t>(low < 0 ? low + 65536.0 : low));
}

void writeText(packetWriter& w, std::string_view text) {
  w.bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Null for players, for NPCs without a definition id and for ids the content does not know, so
// callers must test the result.
const NPCGroup* spawnDefinition(const gameContent& content, const character& c) {
  if (!c.npc || c.npcDefinitionID.empty()) return nullptr;
  const auto found = content.NPCGroups.find(c.npcDefinitionID);
  return found == content.NPCGroups.end() ? nullptr : found->second;
}

bool dialogueNPC(const character& c) {
  if (!c.npc) return false;
  if (npcScript(c.npcDefinitionID)) return true;
  for (std::string_view id : fixedDialogueNPCs)
    if (c.npcDefinitionID == id) return true;
  return false;
}

bool carriesItems(const character& c) { return c.inventory && !c.inventory->Items.empty(); }

// The body size the client shows: unset is normal size, and very small
// values are raised to the smallest it draws.
std::uint16_t shownHeight(std::uint16_t height) {
  if (height == 0) return 100;
  if (height <= 20) return 20;
  return height;
}

}  // namespace

std::vector<std::uint8_t> characterPacket(const server& zone, const character& c) {
  return characterPacket(zone, c, baseStats(*zone.statTables, c));
}

namespace {

// Writes the look message's body in its fixed field order. The base stats are passed in so that a
// caller that already has them need not compute them again; they must belong to this character.
void writeCharacterBody(packetWriter& w, const server& zone, const character& c, const characterStats& base) {
  const gameContent& content = gameTables(zone);
  const statContent& stats = *zone.statTables;
  const NPCGroup* group = spawnDefinition(content, c);

  const bool body = appearanceBreed(c.appearance) < 6;
  // An NPC is shown with a full look only if its breed has a body and it either carries items or
  // has a head set in its spawn definition.
  const bool shown = c.npc && body && (carriesItems(c) || (group && group->Visual.Head != 0));
  // NPCs are sent with a constant 100, so their run speed fits in one byte.
  const std::uint32_t runSpeed = c.npc ? 100 : base.Speed.RunSpeed;

  // Settled in full before the first byte, because the flags precede the fields whose presence and
  // width they announce. A condition changed here must be changed at the matching write below too.
  std::uint32_t flags = flagAlways;
  if (c.npc && !shown) flags |= flagPlainNPC;
  if (shown) flags |= flagShownNPC | flagShownNPCLook;
  if (body) flags |= flagBody;
  if (body && (!c.npc || shown)) flags |= flagShownBody;
  if (c.level > 255) flags |= flagWideLevel;
  if (runSpeed > 255) flags |= flagWideRunSpeed;
  if (dialogueNPC(c)) flags |= flagDialogue;

  w.u8(1);
  w.u32(flags);
  w.u32(c.playfield);
  w.u16(packedCoordinate(c.position[0], 8));
  w.u16(packedCoordinate(c.position[1], 16));
  w.u16(packedCoordinate(c.position[2], 8));
  for (float v : c.rotation) w.f32(v);
  w.u16(c.appearance);
  // The length counts the terminating zero written after the name, so a three-letter name is sent
  // as 4. It is a single byte, which limits names to 254 characters.
  w.u8(static_cast<std::uint8_t>(c.name.size() + 1));
  writeText(w, c.name);
  w.u8(0);
  // Exactly the characters without flagPlainNPC get this block.
  if (!c.npc || shown) {
    w.zeros(12);
    w.u16(5);
    w.u16(base.Abilities.Strength);
    w.u16(base.Abilities.Agility);
    w.u16(base.Abilities.Stamina);
  }
  if (flags & flagWideLevel) w.u16(c.level);
  else w.u8(static_cast<std::uint8_t>(c.level));
  // Subtracted in 64 bits so the difference cannot wrap before it is narrowed. A maximum of 500
  // with a direct bonus of 120 is sent as 380.
  const std::int64_t shownMaximum = std::int64_t{maximumHealth(stats, c)} - std::int64_t{directHealthBonus(stats, c)};
  w.u32(static_cast<std::uint32_t>(shownMaximum));
  w.u32(c.health);
  w.u32(c.monsterData);
  w.u16(shownHeight(c.height));
  // Built ahead of writing because its byte length goes in front of it.
  const std::vector<std::uint8_t> movement = vehicleState(movementTables{content, stats}, c);
  w.u32(static_cast<std::uint32_t>(movement.size()));
  w.bytes(movement);

  // Declared outside the block because the run speed comes between the head mesh and the textures,
  // and both need the same result.
  appearanceAssetIDs assets;
  if (body) {
    assets =
        appearanceAssets(content.PlayerAppearances, resolvedAppearance(unpackAppearance(c.appearance)), c.headMesh);
    // A head set in the spawn definition takes precedence over the one found from the character's
    // look.
    w.u32(group && group->Visual.Head != 0 ? group->Visual.Head : assets.headMesh);
  }
  if (flags & flagWideRunSpeed) w.u16(static_cast<std::uint16_t>(runSpeed));
  else w.u8(static_cast<std::uint8_t>(runSpeed));
  if (body) {
    w.u32(c.npc ? 6054 : 10090);
    for (std::size_t i = 0; i < bodyPartNames.size(); ++i) {
      writeText(w, bodyPartNames[i]);
      w.u8(0);
      w.u32(assets.textures[i]);
      w.u32(0);
      w.u32(0);
    }
    if (!c.npc) {
      for (const material& m : playerMaterials) {
        writeText(w, m.name);
        w.u8(0);
        for (std::uint32_t v : m.values) w.u32(v);
      }
    }
  }
  w.u32(listUnit);

  static const NPCVisual noVisual;
  const NPCVisual& visual = group ? group->Visual : noVisual;
  w.u8(static_cast<std::uint8_t>(visual.Textures.size()));
  for (const statPair& t : visual.Textures) {
    // The first number of a pair is written twice, once as a byte and once as 32 bits.
    w.u8(static_cast<std::uint8_t>(t[0]));
    w.u32(t[0]);
    w.u32(t[1]);
    w.u32(1);
  }
  w.u16(0);
  w.u32(static_cast<std::uint32_t>((visual.Meshes.size() + 1) * listUnit));
  for (const auto& m : visual.Meshes) {
    w.u8(static_cast<std::uint8_t>(m[0]));
    w.u32(m[1]);
    w.u32(m[2]);
    w.u8(static_cast<std::uint8_t>(m[3]));
  }

  std::array<std::uint32_t, 3> weapon{43712, 43713, 1};
  // An NPC without a combat profile keeps the default pair with a level of 1.
  if (c.npc && c.combatProfile) weapon = {c.combatProfile->Weapon[0], c.combatProfile->Weapon[1], c.level};
  // Each entry is four numbers. An NPC has one, so its count is 2 × 1009; a player has three, the
  // weapon and the eight trailer values, so its count is 4 × 1009.
  w.u32(c.npc ? 2 * listUnit : 4 * listUnit);
  w.u32(weapon[0]);
  w.u32(weapon[1]);
  w.u32(100);
  w.u32(weapon[2]);
  if (!c.npc)
    for (std::uint32_t v : playerTrailer) w.u32(v);
}

}  // namespace

std::vector<std::uint8_t> characterPacket(const server& zone, const character& c, const characterStats& base) {
  packetWriter w(512);
  writeMessagePacketWith(w, characterMessage, characterIdentity, c.id,
                         [&](packetWriter& body) { writeCharacterBody(body, zone, c, base); });
  return w.take();
}

// Adds the message straight to a batch, with the same body writer, so both forms carry the same
// body.
void characterPacket(const server& zone, const character& c, const characterStats& base, packedMessages& out) {
  out.messageWith(characterMessage, characterIdentity, c.id,
                  [&](packetWriter& body) { writeCharacterBody(body, zone, c, base); });
}

namespace {

// A shared empty inventory replaces a missing one, so the two compare as equal and do not cause a
// rebuild.
const playerInventory& lookInventory(const character& c) {
  static const playerInventory none;
  return c.inventory ? *c.inventory : none;
}

const playerMovement& lookMovement(const character& c) {
  static const playerMovement none;
  return c.movement ? *c.movement : none;
}

// Everything the character message is made from besides fixed tables: the
// fields `writeCharacterBody` reads and those its stats, movement state and
// look read (a missing inventory or movement reads as an empty one). A field
// the message comes to read belongs here, or a kept message would go stale.
// The rotation is sent as it is stored, so its bits are compared (-0 is not 0).
auto lookInputs(const server& zone, const character& c) {
  // The first group is copied and the second holds references, so a comparison does not copy the
  // inventory or stats. The result must not outlive the character. Tables are compared by address:
  // a replaced table causes a rebuild, but a change made inside one would not be noticed.
  return std::tuple_cat(
      std::make_tuple(&gameTables(zone), zone.statTables.get(), c.combatProfile.get(), c.pet ? c.pet->program : 0u,
                      static_cast<bool>(c.pet), std::bit_cast<std::array<std::uint32_t, 4>>(c.rotation)),
      std::forward_as_tuple(c.id, c.npc, c.npcDefinitionID, c.name, c.playfield, c.position, c.appearance, c.headMesh,
                            c.height, c.monsterData, c.level, c.profession, c.resurrectionShock, c.stats, c.health,
                            c.running, c.sitting, lookInventory(c), c.activeNanos, lookMovement(c)));
}

using lookKey = decltype(std::apply([](const auto&... v) { return std::make_tuple(v...); },
                                    lookInputs(std::declval<const server&>(), std::declval<const character&>())));

}  // namespace

// The zone's kept look messages by character id, each stored with copies of the values it was
// built from.
struct characterLooks {
  struct look {
    lookKey from;
    std::vector<std::uint8_t> message;
  };
  std::unordered_map<std::uint32_t, look> byID;
};

// Returns the kept message, building it first when it is new or its inputs differ. The reference
// points into the zone's store: a later call can rebuild the message or drop the entry, so the
// bytes must be used or copied before then.
const std::vector<std::uint8_t>& keptCharacterPacket(server& zone, const character& npc) {
  if (!zone.looks) zone.looks = std::make_shared<characterLooks>();
  auto& byID = zone.looks->byID;
  // The messages of characters gone from the zone are dropped now and then.
  if (byID.size() > 2 * zone.characters.size() + 64) {
    // With 100 characters in the zone this runs once more than 264 messages are kept, so its cost
    // is not paid on each call.
    std::erase_if(byID, [&](const auto& entry) { return !zone.characters.contains(entry.first); });
  }
  const auto inputs = lookInputs(zone, npc);
  const auto [it, added] = byID.try_emplace(npc.id);
  characterLooks::look& kept = it->second;
  // A new entry has a default key that describes no character, so added forces the build without
  // relying on the comparison.
  if (added || !(kept.from == inputs)) {
    kept.message = characterPacket(zone, npc);
    // Copies the referenced values, since the key has to keep the old state while the live
    // character changes.
    kept.from = std::apply([](const auto&... v) { return std::make_tuple(v...); }, inputs);
  }
  return kept.message;
}

namespace {

void writeTitleBody(packetWriter& w, const character& c) {
  w.bytes(std::array<std::uint8_t, 5>{0, 0, 0, 4, 0});
  // Unlike the name in the look message, the title has a 32-bit length and no terminating zero.
  w.u32(static_cast<std::uint32_t>(c.title.size()));
  writeText(w, c.title);
}

}  // namespace

std::vector<std::uint8_t> characterTitlePacket(const server&, const character& c) {
  packetWriter w(messageHeaderSize + 12 + c.title.size());
  writeMessagePacketWith(w, titleMessage, characterIdentity, c.id,
                         [&](packetWriter& body) { writeTitleBody(body, c); });
  return w.take();
}

void characterTitlePacket(const character& c, packedMessages& out) {
  out.messageWith(titleMessage, characterIdentity, c.id, [&](packetWriter& body) { writeTitleBody(body, c); });
}

namespace {

constexpr std::uint32_t weaponSlot = 6;

void writeCount(packetWriter& w, std::size_t n) { w.u32(static_cast<std::uint32_t>((n + 1) * listUnit)); }

// The experience before the character's level (S) and the experience that
// completes it (N), from the table of per-level steps. Sums run in 64 bits and
// are sent as their low 32 bits; a table shorter than the level counts its
// missing steps as 0.
struct levelSums {
  std::uint64_t before = 0;
  std::uint64_t next = 0;
};
// With steps 100, 200 and 300, level 3 gives before 300 and next 600, and level 1 gives 0 and 100.
// Level 0 counts as 1. From level 200 on there is no further step, so next equals before.
levelSums levelSumsOf(const std::vector<std::uint32_t>& table, std::uint16_t level) {
  const std::size_t l = std::max<std::size_t>(level, 1);
  levelSums out;
  for (std::size_t i = 0; i + 2 <= l && i < table.size(); ++i) out.before += table[i];
  out.next = out.before;
  if (l < 200 && l - 1 < table.size()) out.next += table[l - 1];
  return out;
}

// A negative difference keeps its two's complement bits: -5 is sent as 4294967291.
std::uint32_t low32(std::int64_t v) { return static_cast<std::uint32_t>(v); }

}  // namespace

// Builds the message with a player's whole state, in order: items, learned nanos, running skill
// locks and stat pairs, followed by a vehicle part. The given time decides which locks are still
// running and is also used for the feature stat.
std::vector<std::uint8_t> fullCharacterPacket(const server& zone, const character& c, wallTime now) {
  const gameContent& content = gameTables(zone);
  const statContent& stats = *zone.statTables;
  static const playerInventory noInventory;
  const playerInventory& inv = c.inventory ? *c.inventory : noInventory;

  packetWriter w(2048);
  w.u32(16);
  writeCount(w, inv.Items.size());
  bool vehicle = false;
  for (const ownedItem& item : inv.Items) {
    // Remembered across the loop, because the height stat and the end of the message depend on it.
    vehicle = vehicle || (item.Slot == vehicleSlot && isVehicle(item));
    const bool container = isPortableContainer(content, item.Type, item.Template);
    const bool wielded = item.Slot == weaponSlot && isWieldableWeapon(content, item);
    // The kind takes the upper 16 bits and the count the lower: kind 2 with count 1 is 131073. A
    // count of 65536 or more would spill into the kind.
    const std::uint32_t kind = container || wielded ? 2 : 1;
    const auto [low, high] = templateIDs(content, item);
    w.u32(item.Slot);
    w.u32(kind * 65536 + item.Count);
    w.u32(item.Type);
    w.u32(item.ID);
    w.u32(low);
    w.u32(high);
    w.u32(item.Quality);
    w.u32(0);
  }
  writeCount(w, inv.LearnedNanos.size());
  for (std::uint32_t nano : inv.LearnedNanos) w.u32(nano);
  for (int i = 0; i < 3; ++i) w.u32(listUnit);

  // Collected first, because the count goes ahead of the entries and expired locks are left out of
  // it.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> locks;
  for (const auto& [skill, until] : c.skillLocks) {
    if (until <= now) continue;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    // Rounds up to whole seconds, so 1.2 seconds left are sent as 2 and a lock still running is
    // not shown as 0.
    locks.emplace_back(skill, static_cast<std::uint32_t>((left + 999'999'999) / 1'000'000'000));
  }
  writeCount(w, locks.size());
  for (const auto& [skill, seconds] : locks) {
    w.u32(skill);
    w.u32(seconds);
  }

  const levelSums sums = levelSumsOf(content.ExperienceTable, c.level);
  const std::uint32_t s = static_cast<std::uint32_t>(sums.before);
  const appearanceFields look = unpackAppearance(c.appearance);
  const std::uint32_t profession = std::max<std::uint32_t>(c.profession, 1);
  // Sums what the items add to stat 221. It is taken off the maximum nano below, so the value sent
  // leaves out these bonuses.
  std::int64_t itemNanoBonus = 0;
  for (const ownedItem& item : inv.Items) itemNanoBonus += equipmentBonus(content, item, 221, 0);

  // Stored experience counts from the start of the level, so the sum before the level is added.
  // With that sum at 300 and 50 gained, 350 is sent. Insured experience is raised to that sum when
  // it is lower.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs{
      {54, c.level},
      {52, static_cast<std::uint32_t>(sums.before + c.experience)},
      {57, s},
      {350, static_cast<std::uint32_t>(sums.next)},
      {236, static_cast<std::uint32_t>(std::max<std::uint64_t>(sums.before, c.insuredExperience))},
      {62, inv.ClanTokens},
      {75, inv.SyndicateTokens},
      {251, static_cast<std::uint32_t>(c.pets.size())},
  };
  for (const auto& pair : nativeStats(baseStats(stats, c))) pairs.push_back(pair);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> tail{
      {470, inv.MapFlags[0]},
      {471, inv.MapFlags[1]},
      {472, inv.MapFlags[2]},
      {4, appearanceBreed(c.appearance)},
      {60, profession},
      {33, look.Side},
      {59, look.Sex},
      {27, c.health},
      {1, low32(std::int64_t{maximumHealth(stats, c)} - equipmentBonus(stats, c, 1) - nanoBonus(stats, c, 1))},
      {37, titleLevel(c.level)},
      {368, profession},
      {51, static_cast<std::uint32_t>(c.aggDef)},
      {61, inv.Credits},
      {247, c.resurrectionShock},
      {47, look.Fatness},
      {360, vehicle ? 20u : shownHeight(c.height)},
      {214, c.nano},
      {221, low32(std::int64_t{maximumNano(stats, c)} - itemNanoBonus)},
  };
  pairs.insert(pairs.end(), tail.begin(), tail.end());
  // Sent only when it differs from the plain value. It has to be added before the count is
  // written, or the count would be one short.
  if (const std::uint32_t f = features(c, now); f != plainFeatures) pairs.emplace_back(224, f);
  writeCount(w, pairs.size());
  for (const auto& [stat, value] : pairs) {
    w.u32(stat);
    w.u32(value);
  }
  for (int i = 0; i < 3; ++i) w.u32(listUnit);
  // With a vehicle equipped, stat 360 above was sent as 20, and the character's shown height
  // follows here under the same number. Otherwise a single 0 takes the place of the three values.
  if (vehicle) {
    w.u32(1);
    w.u32(360);
    w.u32(shownHeight(c.height));
  } else {
    w.u32(0);
  }
  for (std::uint32_t v : {listUnit, 0u, 0u, listUnit}) w.u32(v);
  return messagePacket(fullCharacterMessage, characterIdentity, c.id, w.written());
}

// Adds one stat message per pair and then the movement and mass messages to the batch. Two of the
// stats depend on posture: sitting gives 25 and 2, standing 100 and 0.
void playerCombatStatPackets(const server& zone, const character& c, const characterStats& base, packedMessages& out) {
  const std::array<std::pair<std::uint32_t, std::uint32_t>, 14> values{{
      {16, base.Abilities.Strength},
      {17, base.Abilities.Agility},
      {18, base.Abilities.Stamina},
      {19, base.Abilities.Intelligence},
      {20, base.Abilities.Sense},
      {21, base.Abilities.Psychic},
      {138, base.Body.Swimming},
      {118, base.Speed.MeleeInitiative},
      {119, base.Speed.RangedInitiative},
      {120, base.Speed.PhysicalInitiative},
      {149, base.Speed.NanoInitiative},
      {51, static_cast<std::uint32_t>(c.aggDef)},
      {425, c.sitting ? 25u : 100u},
      {430, c.sitting ? 2u : 0u},
  }};
  for (const auto& [stat, value] : values) out.characterStat(c.id, stat, value);
  playerMovementMassPackets(zone, c, base, out);
}

// Computes the base stats itself and returns the messages as a batch of their own, for callers
// that have neither at hand.
gameMessages playerCombatStatPackets(const server& zone, const character& c) {
  packedMessages out;
  playerCombatStatPackets(zone, c, baseStats(*zone.statTables, c), out);
  return out.messages();
}

}  // namespace qv
