#pragma once
// The stat model that every rule reads: a character's trained stats, the
// defaults of a new or empty character, and the maxima of health and nano.
// Everything here is a pure function of values, so the stored record, the
// zone state and the combat rules can all share it without a dependency
// on the zone state itself.
#include "stats/stat_ids.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv {

// The 75 trained stats in storage order: group, member, stat id. The stored
// record's column names follow from the group and member names, so this
// list is the one place that fixes both the training order and the columns.
#define QV_CHARACTER_STATS(X)                   \
  X(Abilities, Strength, 16)                    \
  X(Abilities, Agility, 17)                     \
  X(Abilities, Stamina, staminaStat)            \
  X(Abilities, Intelligence, 19)                \
  X(Abilities, Sense, 20)                       \
  X(Abilities, Psychic, psychicStat)            \
  X(Body, MartialArts, 100)                     \
  X(Body, Brawling, 142)                        \
  X(Body, Riposte, 143)                         \
  X(Body, Dimach, 144)                          \
  X(Body, Adventuring, 137)                     \
  X(Body, Swimming, 138)                        \
  X(Body, BodyDevelopment, bodyDevelopmentStat) \
  X(Body, NanoPool, 132)                        \
  X(Melee, OneHandBlunt, 102)                   \
  X(Melee, OneHandEdged, 103)                   \
  X(Melee, Piercing, 106)                       \
  X(Melee, TwoHandBlunt, 107)                   \
  X(Melee, TwoHandEdged, 105)                   \
  X(Melee, MeleeEnergy, 104)                    \
  X(Melee, Parry, 145)                          \
  X(Melee, SneakAttack, 146)                    \
  X(Melee, MultiMelee, 101)                     \
  X(Melee, FastAttack, 147)                     \
  X(MiscWeapons, SharpObjects, 108)             \
  X(MiscWeapons, Grenade, 109)                  \
  X(MiscWeapons, HeavyWeapons, 110)             \
  X(Ranged, Bow, 111)                           \
  X(Ranged, Pistol, 112)                        \
  X(Ranged, AssaultRifle, 116)                  \
  X(Ranged, SubmachineGun, 114)                 \
  X(Ranged, Shotgun, 115)                       \
  X(Ranged, Rifle, 113)                         \
  X(Ranged, RangedEnergy, 133)                  \
  X(Ranged, FlingShot, 150)                     \
  X(Ranged, AimedShot, 151)                     \
  X(Ranged, Burst, 148)                         \
  X(Ranged, FullAuto, 167)                      \
  X(Ranged, BowSpecialAttack, 121)              \
  X(Ranged, MultiRanged, 134)                   \
  X(Speed, MeleeInitiative, 118)                \
  X(Speed, RangedInitiative, 119)               \
  X(Speed, PhysicalInitiative, 120)             \
  X(Speed, NanoInitiative, 149)                 \
  X(Speed, DodgeRanged, 154)                    \
  X(Speed, EvadeClose, 155)                     \
  X(Speed, DuckExplosions, 153)                 \
  X(Speed, NanoResist, 168)                     \
  X(Speed, RunSpeed, runSpeedStat)              \
  X(TradeRepair, MechanicalEngineering, 125)    \
  X(TradeRepair, ElectricalEngineering, 126)    \
  X(TradeRepair, QuantumFieldTechnology, 157)   \
  X(TradeRepair, WeaponSmithing, 158)           \
  X(TradeRepair, PharmaceuticalTechnology, 159) \
  X(TradeRepair, NanoProgramming, 160)          \
  X(TradeRepair, ComputerLiteracy, 161)         \
  X(TradeRepair, Psychology, 162)               \
  X(TradeRepair, Chemistry, 163)                \
  X(TradeRepair, Tutoring, 141)                 \
  X(NanoAiding, MatterMetamorphosis, 127)       \
  X(NanoAiding, BiologicalMetamorphosis, 128)   \
  X(NanoAiding, PsychologicalModification, 129) \
  X(NanoAiding, MatterCreation, 130)            \
  X(NanoAiding, TimeAndSpace, 131)              \
  X(NanoAiding, SensoryImprovement, 122)        \
  X(NanoAiding, FirstAid, 123)                  \
  X(NanoAiding, Treatment, 124)                 \
  X(Spying, Concealment, 164)                   \
  X(Spying, BreakingAndEntering, 165)           \
  X(Spying, TrapDisarm, 135)                    \
  X(Spying, Perception, 136)                    \
  X(Navigation, VehicleAir, 139)                \
  X(Navigation, VehicleGround, 166)             \
  X(Navigation, VehicleWater, 117)              \
  X(Navigation, MapNavigation, 140)

struct characterAbilitiesStats {
  std::uint16_t Strength = 0, Agility = 0, Stamina = 0, Intelligence = 0, Sense = 0, Psychic = 0;
  bool operator==(const characterAbilitiesStats&) const = default;
};
struct characterBodyStats {
  std::uint16_t MartialArts = 0, Brawling = 0, Riposte = 0, Dimach = 0, Adventuring = 0, Swimming = 0,
                BodyDevelopment = 0, NanoPool = 0;
  bool operator==(const characterBodyStats&) const = default;
};
struct characterMeleeStats {
  std::uint16_t OneHandBlunt = 0, OneHandEdged = 0, Piercing = 0, TwoHandBlunt = 0, TwoHandEdged = 0, MeleeEnergy = 0,
                Parry = 0, SneakAttack = 0, MultiMelee = 0, FastAttack = 0;
  bool operator==(const characterMeleeStats&) const = default;
};
struct characterMiscWeaponsStats {
  std::uint16_t SharpObjects = 0, Grenade = 0, HeavyWeapons = 0;
  bool operator==(const characterMiscWeaponsStats&) const = default;
};
struct characterRangedStats {
  std::uint16_t Bow = 0, Pistol = 0, AssaultRifle = 0, SubmachineGun = 0, Shotgun = 0, Rifle = 0, RangedEnergy = 0,
                FlingShot = 0, AimedShot = 0, Burst = 0, FullAuto = 0, BowSpecialAttack = 0, MultiRanged = 0;
  bool operator==(const characterRangedStats&) const = default;
};
struct characterSpeedStats {
  std::uint16_t MeleeInitiative = 0, RangedInitiative = 0, PhysicalInitiative = 0, NanoInitiative = 0, DodgeRanged = 0,
                EvadeClose = 0, DuckExplosions = 0, NanoResist = 0, RunSpeed = 0;
  bool operator==(const characterSpeedStats&) const = default;
};
struct characterTradeRepairStats {
  std::uint16_t MechanicalEngineering = 0, ElectricalEngineering = 0, QuantumFieldTechnology = 0, WeaponSmithing = 0,
                PharmaceuticalTechnology = 0, NanoProgramming = 0, ComputerLiteracy = 0, Psychology = 0, Chemistry = 0,
                Tutoring = 0;
  bool operator==(const characterTradeRepairStats&) const = default;
};
struct characterNanoAidingStats {
  std::uint16_t MatterMetamorphosis = 0, BiologicalMetamorphosis = 0, PsychologicalModification = 0, MatterCreation = 0,
                TimeAndSpace = 0, SensoryImprovement = 0, FirstAid = 0, Treatment = 0;
  bool operator==(const characterNanoAidingStats&) const = default;
};
struct characterSpyingStats {
  std::uint16_t Concealment = 0, BreakingAndEntering = 0, TrapDisarm = 0, Perception = 0;
  bool operator==(const characterSpyingStats&) const = default;
};
struct characterNavigationStats {
  std::uint16_t VehicleAir = 0, VehicleGround = 0, VehicleWater = 0, MapNavigation = 0;
  bool operator==(const characterNavigationStats&) const = default;
};

// A character's trainable stats. All zero means "nothing set yet": every
// reader then uses the breed defaults (see baseStats).
struct characterStats {
  std::uint32_t ImprovementPoints = 0;
  characterAbilitiesStats Abilities;
  characterBodyStats Body;
  characterMeleeStats Melee;
  characterMiscWeaponsStats MiscWeapons;
  characterRangedStats Ranged;
  characterSpeedStats Speed;
  characterTradeRepairStats TradeRepair;
  characterNanoAidingStats NanoAiding;
  characterSpyingStats Spying;
  characterNavigationStats Navigation;
  bool operator==(const characterStats&) const = default;
};

inline constexpr std::size_t trainedStatCount = 75;

// One entry of the training list: the stat id and the field it lives in.
struct trainedStat {
  std::uint32_t stat;
  std::uint16_t* value;
};

// The 75 trained stats of `stats`, in storage order, referring to its fields.
std::vector<trainedStat> trainingStats(characterStats& stats);
// (53, improvement points) followed by every trained stat in training order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> nativeStats(const characterStats& stats);
// Whether the improvement points and every trained value are zero.
bool statsAreZero(const characterStats& stats);
// The trained value of a stat id, or nothing for an id outside the list.
std::optional<std::uint16_t> trainedValue(const characterStats& stats, std::uint32_t stat);

// The content tables the stat model reads: the breeds' base abilities (the
// improvement-point training table), the profession resources and the skill
// weights. Every function that reads them takes them as a parameter: the
// server passes `gameStatContent()`, tests a small table of their own.
struct professionResourceRow {
  std::array<std::uint32_t, 6> health{};
  std::array<std::uint32_t, 6> nano{};
  std::array<std::uint32_t, 6> ip{};
};
struct gameContent;
struct statContent {
  std::map<std::uint16_t, std::array<std::uint32_t, 6>> breedBase;  // breed -> base abilities
  std::map<std::uint16_t, professionResourceRow> professions;
  std::map<std::uint32_t, std::array<std::int32_t, 6>> skillWeights;  // skill -> ability percentages
  // The item and nano records that worn items and running nanos give their
  // bonuses from; null: no bonuses at all (a test's bare tables).
  const gameContent* records = nullptr;
  // baseStats's defaults for each breed an appearance names, made from
  // breedBase by fillBreedDefaults (statContentOf calls it). Empty in tables
  // built by hand: the defaults are then made on each call. Fill it again
  // after changing breedBase.
  std::vector<characterStats> breedDefaults;
};
// The tables of a game content.
statContent statContentOf(const gameContent& content);
// The tables of the process-wide game content, made once on first use and
// read-only afterwards (call it after the game content is loaded).
const statContent& gameStatContent();

// Look-ups: nothing for a breed or profession without a row; six zeros for a
// skill without weights.
std::optional<std::array<std::uint32_t, 6>> breedBaseAbilities(const statContent& t, std::uint16_t breed);
std::optional<professionResourceRow> professionResources(const statContent& t, std::uint16_t profession);
std::array<std::int32_t, 6> skillWeights(const statContent& t, std::uint32_t skill);

// 1500 improvement points, every skill 5, the breed's base abilities (zero
// abilities for a breed the table lacks).
characterStats defaultCharacterStats(const statContent& t, std::uint16_t breed);

// The breed of an appearance word (bits 4-6).
inline std::uint16_t appearanceBreed(std::uint16_t appearance) { return (appearance >> 4) & 7; }
inline constexpr std::uint16_t appearanceBreeds = 8;

// Makes t.breedDefaults from t.breedBase.
void fillBreedDefaults(statContent& t);

// The stats with defaults applied: `stats` unchanged when any value is set;
// otherwise the defaults of the appearance's breed (breed 1 when the table
// has no row for it), with each trained stat named by `npcSkills` (an NPC's
// combat profile) taking that value.
characterStats baseStats(const statContent& t, const characterStats& stats, std::uint16_t appearance,
                         const std::map<std::uint32_t, std::int32_t>* npcSkills = nullptr);

// 1 plus the number of the thresholds 15, 50, 100, 150 and 190 reached.
std::uint32_t titleLevel(std::uint16_t level);

// What the maxima read of one character: its progress, its base stats and
// where its bonuses come from. A missing bonus source contributes nothing.
struct statSubject {
  bool npc = false;
  std::optional<std::uint32_t> profileHealth;  // an NPC's combat profile health
  std::optional<std::uint32_t> petProgram;     // a pet's summoning program
  std::uint16_t appearance = 0;
  std::uint16_t level = 0;
  std::uint16_t profession = 0;
  std::uint32_t resurrectionShock = 0;
  characterStats stats;  // base stats (defaults applied)
  // what the inventory holds, for the stats that name it
  std::uint32_t credits = 0;
  std::uint32_t clanTokens = 0;
  std::uint32_t syndicateTokens = 0;
  std::array<std::uint32_t, 3> mapFlags{};
  // The items' own bonuses without over-equipping reduction, the character's
  // equipment bonus and the running nanos' bonus, each for one stat.
  std::function<std::int32_t(std::uint32_t)> itemBonus;
  std::function<std::int32_t(std::uint32_t)> equipmentBonus;
  std::function<std::int32_t(std::uint32_t)> nanoBonus;
};

std::int32_t effectiveAbility(const statSubject& s, std::uint32_t stat);
std::int32_t effectiveSkill(const statSubject& s, std::uint32_t stat, std::uint16_t trained,
                            const std::array<std::int32_t, 6>& weights);
std::uint32_t maximumHealth(const statContent& t, const statSubject& s);

// A stat's current value, and whether the model can give that stat at all.
struct statValue {
  std::int32_t value = 0;
  bool known = false;
  bool operator==(const statValue&) const = default;
};
// The general accessor of requirement checks, weapon ratings and
// over-equipping: appearance fields, abilities, level, title level,
// profession, credits and tokens, map flags and the trained skills with
// their bonuses; any other stat is unknown (0).
statValue effectiveStat(const statContent& t, const statSubject& s, std::uint32_t stat);
std::uint32_t maximumNano(const statContent& t, const statSubject& s);

}  // namespace qv
