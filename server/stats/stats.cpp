/*
 * Turns a character's trained values, breed, profession, level and bonus sources into effective
 * stats and the maxima of health and nano. Game content is first reduced to a statContent, and
 * baseStats fills in an empty record before it goes into a statSubject. From there
 * effectiveAbility feeds effectiveSkill, which in turn feeds effectiveStat, maximumHealth and
 * maximumNano. The trained-stat functions expand the same QV_CHARACTER_STATS list, so they agree
 * on order and ids. Rounding and 32-bit wrapping are part of the result, so reordering the
 * arithmetic can change it.
 */
#include "stats/stats.hpp"

#include "gamedata/load.hpp"

#include <cmath>
#include <memory>

namespace qv {

namespace {

// 32-bit signed arithmetic that wraps like the client's, without the
// undefined behaviour of signed overflow.
std::int32_t wrapAdd(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t wrapMul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
std::int32_t wrapSub(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
// Truncation toward zero into 32 bits (values beyond the range wrap).
std::int32_t truncTo32(double v) {
  // Goes through 64 bits first because converting a double straight to a 32-bit integer is
  // undefined when it does not fit.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(std::trunc(v))));
}

// The client computes these factors in single precision.
constexpr double hundredth = static_cast<double>(0.01f);
// Both factors lie slightly below their decimal values, so a product that looks whole truncates
// one lower: this one times 10000 is 0.99999997 and becomes 0.
constexpr double tenThousandth = static_cast<double>(0.0001f);

// The breed's share of the maxima: a fixed base, an amount per level and an amount per point of
// effective Body Development or Nano Pool.
struct breedResources {
  std::int32_t healthBase, healthPerLevel, healthPerBodyDevelopment;
  std::int32_t nanoBase, nanoPerLevel, nanoPerNanoPool;
};
// Indexed by breed (appearance bits 4-6).
constexpr std::array<breedResources, 8> breedTable{{
    {2, 2, 2, 2, 2, 2},
    {10, 6, 3, 10, 4, 3},
    {15, 5, 3, 10, 3, 3},
    {10, 5, 2, 15, 5, 4},
    {25, 6, 4, 8, 2, 2},
    {15, 8, 6, 50, 2, 1},
    {2, 2, 2, 2, 2, 2},
    {2, 2, 2, 2, 2, 2},
}};

std::int32_t bonus(const std::function<std::int32_t(std::uint32_t)>& source, std::uint32_t stat) {
  // Calling an empty std::function throws, so an unset source counts as 0 here.
  return source ? source(stat) : 0;
}

}  // namespace

statContent statContentOf(const gameContent& content) {
  statContent t;
  // Keeps a pointer, not a copy, so the content must outlive the returned tables.
  t.records = &content;
  for (const auto& [breed, row] : content.IPTraining.Breeds) t.breedBase[breed] = row.Base;
  for (const auto& [profession, row] : content.ProfessionResources) {
    t.professions[profession] = professionResourceRow{.health = row.Health, .nano = row.Nano, .ip = row.IP};
  }
  for (const auto& [skill, weights] : content.IPTraining.Weights) {
    auto& out = t.skillWeights[skill];
    // Weight i belongs to ability stat 16 + i, the order effectiveSkill relies on.
    for (std::size_t i = 0; i < 6; ++i) out[i] = static_cast<std::int32_t>(weights[i]);
  }
  // Must come after the breedBase loop, since the defaults are built from those rows.
  fillBreedDefaults(t);
  return t;
}

const statContent& gameStatContent() {
  // Initialised once, even when several threads make the first call together. The tables are
  // copied at that moment, so later changes to the content's rows do not reach them.
  static const statContent tables = statContentOf(gameData());
  return tables;
}

std::optional<std::array<std::uint32_t, 6>> breedBaseAbilities(const statContent& t, std::uint16_t breed) {
  auto it = t.breedBase.find(breed);
  if (it == t.breedBase.end()) return std::nullopt;
  return it->second;
}

std::optional<professionResourceRow> professionResources(const statContent& t, std::uint16_t profession) {
  auto it = t.professions.find(profession);
  if (it == t.professions.end()) return std::nullopt;
  return it->second;
}

std::array<std::int32_t, 6> skillWeights(const statContent& t, std::uint32_t skill) {
  std::array<std::int32_t, 6> out{};
  if (auto it = t.skillWeights.find(skill); it != t.skillWeights.end()) out = it->second;
  return out;
}

std::vector<trainedStat> trainingStats(characterStats& stats) {
  std::vector<trainedStat> list;
  // The entries point into `stats`, so the list is usable only while that object stays alive and
  // in place.
  list.reserve(trainedStatCount);
#define QV_TRAINED(group, member, id) list.push_back(trainedStat{id, &stats.group.member});
  QV_CHARACTER_STATS(QV_TRAINED)
#undef QV_TRAINED
  return list;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> nativeStats(const characterStats& stats) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
  list.reserve(trainedStatCount + 1);
  list.emplace_back(53, stats.ImprovementPoints);
#define QV_NATIVE(group, member, id) list.emplace_back(id, stats.group.member);
  QV_CHARACTER_STATS(QV_NATIVE)
#undef QV_NATIVE
  return list;
}

bool statsAreZero(const characterStats& stats) {
  // One pass of ORs: the defaulted comparison against a zero record costs
  // some forty times as much, and every message showing a character asks.
  std::uint32_t any = stats.ImprovementPoints;
#define QV_ANY(group, member, id) any |= stats.group.member;
  QV_CHARACTER_STATS(QV_ANY)
#undef QV_ANY
  return any == 0;
}

std::optional<std::uint16_t> trainedValue(const characterStats& stats, std::uint32_t stat) {
  switch (stat) {
// Each listed stat becomes one case label, so a duplicate id in the list fails to compile.
#define QV_VALUE(group, member, id) \
  case id:                          \
    return stats.group.member;
    QV_CHARACTER_STATS(QV_VALUE)
#undef QV_VALUE
    default:
      return std::nullopt;
  }
}

characterStats defaultCharacterStats(const statContent& t, std::uint16_t breed) {
  characterStats stats;
  stats.ImprovementPoints = 1500;
  // Every trained stat at 5, without building the list of them (a character
  // with no stored stats gets these for every message that shows it).
#define QV_DEFAULT(group, member, id) stats.group.member = 5;
  QV_CHARACTER_STATS(QV_DEFAULT)
#undef QV_DEFAULT
  std::array<std::uint32_t, 6> base = breedBaseAbilities(t, breed).value_or(std::array<std::uint32_t, 6>{});
  // The pass above also set the abilities to 5. These assignments must follow it, so that a breed
  // without a row ends with zero abilities.
  auto& a = stats.Abilities;
  a.Strength = static_cast<std::uint16_t>(base[0]);
  a.Agility = static_cast<std::uint16_t>(base[1]);
  a.Stamina = static_cast<std::uint16_t>(base[2]);
  a.Intelligence = static_cast<std::uint16_t>(base[3]);
  a.Sense = static_cast<std::uint16_t>(base[4]);
  a.Psychic = static_cast<std::uint16_t>(base[5]);
  return stats;
}

namespace {

// The defaults an appearance of this breed gets: breed 1's when the table
// has no row for it.
characterStats appearanceDefaults(const statContent& t, std::uint16_t breed) {
  if (!breedBaseAbilities(t, breed)) breed = 1;
  return defaultCharacterStats(t, breed);
}

}  // namespace

void fillBreedDefaults(statContent& t) {
  // Entry n must belong to breed n, because baseStats indexes by breed; clearing first keeps that
  // true on a refill.
  t.breedDefaults.clear();
  for (std::uint16_t breed = 0; breed < appearanceBreeds; ++breed) {
    t.breedDefaults.push_back(appearanceDefaults(t, breed));
  }
}

characterStats baseStats(const statContent& t, const characterStats& stats, std::uint16_t appearance,
                         const std::map<std::uint32_t, std::int32_t>* npcSkills) {
  // A single nonzero value, even just improvement points, makes the record count as set, and its
  // zeros then stay zeros.
  if (!statsAreZero(stats)) return stats;
  const std::uint16_t breed = appearanceBreed(appearance);
  characterStats result = breed < t.breedDefaults.size() ? t.breedDefaults[breed] : appearanceDefaults(t, breed);
  if (npcSkills) {
    // This `t` hides the content tables. Its pointer leads into `result`, so the write changes the
    // returned stats; profile ids outside the trained list are ignored.
    for (trainedStat t : trainingStats(result)) {
      if (auto it = npcSkills->find(t.stat); it != npcSkills->end()) {
        *t.value = static_cast<std::uint16_t>(it->second);
      }
    }
  }
  return result;
}

std::uint32_t titleLevel(std::uint16_t level) {
  std::uint32_t title = 1;
  // Level 100 reaches three thresholds and gives title 4. The result stays within 1 to 6, which
  // the maxima use, less one, as a column index.
  for (std::uint16_t threshold : {15, 50, 100, 150, 190}) {
    if (level >= threshold) ++title;
  }
  return title;
}

std::int32_t effectiveAbility(const statSubject& s, std::uint32_t stat) {
  const auto& a = s.stats.Abilities;
  std::int32_t base = 0;
  switch (stat) {
    case 16:
      base = a.Strength;
      break;
    case 17:
      base = a.Agility;
      break;
    case 18:
      base = a.Stamina;
      break;
    case 19:
      base = a.Intelligence;
      break;
    case 20:
      base = a.Sense;
      break;
    case 21:
      base = a.Psychic;
      break;
    default:
      return 0;
  }
  // The shock is taken from the base alone, not from bonuses. Base 500 with shock 1000 gives
  // 49.999999, so 49 points are lost.
  std::int32_t shock = truncTo32(tenThousandth * (static_cast<double>(base) * s.resurrectionShock));
  return wrapSub(wrapAdd(wrapAdd(bonus(s.nanoBonus, stat), bonus(s.itemBonus, stat)), base), shock);
}

std::int32_t effectiveSkill(const statSubject& s, std::uint32_t stat, std::uint16_t trained,
                            const std::array<std::int32_t, 6>& weights) {
  std::int32_t sum = 0;
  for (std::uint32_t i = 0; i < 6; ++i) {
    if (weights[i] != 0) sum = wrapAdd(sum, wrapMul(weights[i], effectiveAbility(s, 16 + i)));
  }
  // A quarter of the weighted ability average is added to the trained value. With trained 100 and
  // weight 100 on an ability of 400, the sum is 40000, the share truncates to 99 and the value is
  // 199.
  std::int32_t value = wrapAdd(trained, truncTo32(0.25 * (hundredth * sum)));
  // Shock cuts the trained value and ability share together, before bonuses; the abilities were
  // already reduced by it. A value of 199 at shock 1000 loses 19 and becomes 180.
  value = wrapSub(value, truncTo32(tenThousandth * (static_cast<double>(s.resurrectionShock) * value)));
  return wrapAdd(wrapAdd(bonus(s.nanoBonus, stat), bonus(s.equipmentBonus, stat)), value);
}

std::uint32_t maximumHealth(const statContent& t, const statSubject& s) {
  if (s.npc) return s.profileHealth.value_or(100);
  const breedResources& breed = breedTable[appearanceBreed(s.appearance)];
  std::int32_t title = static_cast<std::int32_t>(titleLevel(s.level));
  // Professions 0 and 1 read the resources of profession 1.
  auto row = professionResources(t, s.profession <= 1 ? 1 : s.profession);
  // Without a profession row only the breed's amount counts per level.
  std::int32_t perLevel = wrapAdd(breed.healthPerLevel, row ? static_cast<std::int32_t>(row->health[title - 1]) : 0);
  // Full weight on index 2, Stamina.
  std::int32_t body = effectiveSkill(s, 152, s.stats.Body.BodyDevelopment, {0, 0, 100, 0, 0, 0});
  // For breed 1 at level 20 with a profession amount of 4, this is 10 + 20 * (6 + 4) = 210; an
  // effective Body Development of 25 then adds 3 * 25, making 285 before bonuses.
  std::int32_t health = wrapAdd(breed.healthBase, wrapMul(s.level, perLevel));
  health = wrapAdd(health, wrapMul(breed.healthPerBodyDevelopment, body));
  health = wrapAdd(health, wrapAdd(bonus(s.equipmentBonus, 1), bonus(s.nanoBonus, 1)));
  return static_cast<std::uint32_t>(health);
}

statValue effectiveStat(const statContent& t, const statSubject& s, std::uint32_t stat) {
  const auto known = [](std::int64_t v) { return statValue{static_cast<std::int32_t>(v), true}; };
  switch (stat) {
    case 4:
      return known(appearanceBreed(s.appearance));
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return known(effectiveAbility(s, stat));
    case 33:
      // The appearance word packs several fields: 0x292 gives 1 here, 1 for stat 59, breed 1 and 2
      // for stat 89.
      return known((s.appearance >> 9) & 3);
    case 37:
      return known(titleLevel(s.level));
    case 54:
      return known(s.level);
    case 59:
      return known((s.appearance >> 7) & 3);
    case 60:
    case 368:
      return known(s.profession);
    case 61:
      return known(s.credits);
    case 62:
      return known(s.clanTokens);
    case 75:
      return known(s.syndicateTokens);
    case 89:
      return known(s.appearance & 3);
    case 470:
    case 471:
    case 472:
      return known(s.mapFlags[stat - 470]);
    default:
      break;
  }
  if (auto trained = trainedValue(s.stats, stat); trained && stat >= 100 && stat <= 168)
    return known(effectiveSkill(s, stat, *trained, skillWeights(t, stat)));
  // Value 0 with known false, so callers must test `known` to tell it from a real 0. Stats 1 and
  // 221 end here too; their maxima have functions of their own.
  return {};
}

std::uint32_t maximumNano(const statContent& t, const statSubject& s) {
  // A summoning program decides the result before breed, level or bonuses are read; the npc flag
  // plays no part here.
  if (s.petProgram) return *s.petProgram == 43325 ? 0 : 25;
  const breedResources& breed = breedTable[appearanceBreed(s.appearance)];
  std::int32_t title = static_cast<std::int32_t>(titleLevel(s.level));
  auto row = professionResources(t, s.profession <= 1 ? 1 : s.profession);
  std::int32_t perLevel = wrapAdd(breed.nanoPerLevel, row ? static_cast<std::int32_t>(row->nano[title - 1]) : 0);
  // The weights are 10 each on Stamina, Intelligence and Sense and 70 on Psychic.
  std::int32_t pool = effectiveSkill(s, 132, s.stats.Body.NanoPool, {0, 0, 10, 10, 10, 70});
  std::int32_t nano = wrapAdd(breed.nanoBase, wrapMul(s.level, perLevel));
  nano = wrapAdd(nano, wrapMul(breed.nanoPerNanoPool, pool));
  // Unlike maximumHealth, this adds the unreduced item bonus and no bonus from running nanos.
  nano = wrapAdd(nano, bonus(s.itemBonus, 221));
  return static_cast<std::uint32_t>(nano);
}

}  // namespace qv
