#pragma once
// The stat numbers the server reads or writes by name, named once: in
// character stat messages, item and NPC records, bonuses and requirements.
// The training table of stats/stats.hpp names the trained skills by these
// where a rule reads one of them directly.
#include <cstdint>

namespace qv {

inline constexpr std::uint32_t flagsStat = 0;
// Bits of an item's flags (flagsStat), named once like the stats.
inline constexpr std::uint32_t itemNoDropFlag = 0x4000000;  // NoDrop
inline constexpr std::uint32_t itemUniqueFlag = 0x8000000;  // Unique: one per character
inline constexpr std::uint32_t maxHealthStat = 1;
inline constexpr std::uint32_t timeExistStat = 8;
inline constexpr std::uint32_t meshStat = 12;  // a character's model, an object's look
inline constexpr std::uint32_t staminaStat = 18;
inline constexpr std::uint32_t psychicStat = 21;
inline constexpr std::uint32_t attackRatingStat = 22;
inline constexpr std::uint32_t itemTemplateStat = 23;  // in a world item's stat list
inline constexpr std::uint32_t healthStat = 27;
inline constexpr std::uint32_t canStat = 30;  // what an item or object can do (flags)
inline constexpr std::uint32_t sideStat = 33;
inline constexpr std::uint32_t titleLevelStat = 37;
inline constexpr std::uint32_t beltSlotsStat = 45;
inline constexpr std::uint32_t aggDefStat = 51;
inline constexpr std::uint32_t experienceStat = 52;
inline constexpr std::uint32_t improvementPointsStat = 53;
inline constexpr std::uint32_t levelStat = 54;
inline constexpr std::uint32_t creditsStat = 61;
inline constexpr std::uint32_t clanTokenStat = 62;
inline constexpr std::uint32_t priceStat = 74;
inline constexpr std::uint32_t syndicateTokenStat = 75;
inline constexpr std::uint32_t itemClassStat = 76;
inline constexpr std::uint32_t iconStat = 79;  // an item's icon, a quest objective's icon
inline constexpr std::uint32_t defaultSlotStat = 88;
inline constexpr std::uint32_t bodyDevelopmentStat = 152;
inline constexpr std::uint32_t runSpeedStat = 156;
inline constexpr std::uint32_t ncuStat = 181;
inline constexpr std::uint32_t rechargeStat = 210;
inline constexpr std::uint32_t equipDelayStat = 211;
inline constexpr std::uint32_t maxEnergyStat = 212;  // a weapon's clip, an item's energy capacity
inline constexpr std::uint32_t teamSideStat = 213;   // the side a team shares
inline constexpr std::uint32_t nanoStat = 214;       // current nano points
inline constexpr std::uint32_t maxNanoStat = 221;
inline constexpr std::uint32_t featureStat = 224;  // the feature bits a client shows (implants, running nanos)
inline constexpr std::uint32_t insuredExperienceStat = 236;
inline constexpr std::uint32_t jabDamageBonusStat = 279;
inline constexpr std::uint32_t maxDamageStat = 285;
inline constexpr std::uint32_t minDamageStat = 286;
inline constexpr std::uint32_t rangeStat = 287;
inline constexpr std::uint32_t placementStat = 298;
inline constexpr std::uint32_t experienceBonusStat = 319;
inline constexpr std::uint32_t healthRegenerationStat = 343;
inline constexpr std::uint32_t sizeStat = 360;
inline constexpr std::uint32_t nanoRegenerationStat = 364;
inline constexpr std::uint32_t selectedTargetStat = 371;
inline constexpr std::uint32_t criticalBonusStat = 379;
inline constexpr std::uint32_t skillLockBonusStat = 382;
inline constexpr std::uint32_t ammoTypeStat = 420;
inline constexpr std::uint32_t buyModifierStat = 426;
inline constexpr std::uint32_t sellModifierStat = 427;
inline constexpr std::uint32_t firstMapFlagStat = 470;
inline constexpr std::uint32_t originatorTypeStat = 490;
inline constexpr std::uint32_t qualityStat = 701;
inline constexpr std::uint32_t lowTemplateStat = 702;
inline constexpr std::uint32_t highTemplateStat = 703;
inline constexpr std::uint32_t talkableStat = 768;

}  // namespace qv
