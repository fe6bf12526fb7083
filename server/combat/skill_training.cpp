/*
 * Answers a client's request to train abilities and skills with improvement points. The request is
 * a full snapshot of 75 stat and value pairs, applied to a copy of the character and checked there
 * against the training tables and the points available. The copy is saved first and replaces the
 * live character afterwards, so a refused snapshot or a failed save leaves the live one as it was.
 * The answer is built from the live character after that, and goes out in one send at the end.
 */
#include "combat/skill_training.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"

#include "combat/fights.hpp"
#include "combat/handlers.hpp"
#include "combat/nano_effects.hpp"
#include "gamedata/load.hpp"
#include "items/equipment.hpp"
#include "items/inventory.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_packet.hpp"
#include "world/character_stats.hpp"
#include "world/player_saves.hpp"
#include "world/world_services.hpp"
#include "world/acting_player.hpp"

#include <algorithm>
#include <map>
#include <vector>

namespace qv {

namespace {

// 16 bytes before the count, 4 for the count and 75 pairs of 8 bytes: 16 + 4 + 600 = 620. Change
// it together with trainingEntries.
constexpr std::size_t trainingLength = 620;
constexpr std::uint32_t trainingEntries = 75;
constexpr std::uint32_t runSpeedTrained = 156;

// The breed is held in bits 4 to 6 of the appearance: 0x25 gives 2.
std::uint16_t breedOf(const character& c) { return static_cast<std::uint16_t>((c.appearance >> 4) & 7); }
std::uint16_t professionKey(const character& c) { return c.profession == 0 ? 1 : c.profession; }

bool isAbility(std::uint32_t stat) { return stat >= 16 && stat <= 21; }

// The factor is in tenths of a point. A profession or stat that the table lacks gives 0, which
// makes trainingMaximum look up limit row 0.
std::uint32_t professionFactor(const IPTrainingData& table, const character& c, std::uint32_t stat) {
  auto profession = table.Professions.find(professionKey(c));
  if (profession == table.Professions.end()) return 0;
  auto factor = profession->second.find(stat);
  return factor == profession->second.end() ? 0 : factor->second;
}

// Takes the stats by value because trainingStats hands out pointers into the object it is given;
// here they point into this private copy.
std::vector<std::uint8_t> trainingList(std::uint32_t id, characterStats stats) {
  std::vector<std::uint8_t> body(4 + 8 * trainingEntries);
  putU32(body, 0, trainingEntries);
  std::size_t at = 4;
  for (const trainedStat& s : trainingStats(stats)) {
    putU32(body, at, s.stat);
    putU32(body, at + 4, *s.value);
    at += 8;
  }
  return messagePacket(skillTrainingMessage, characterIdentity, id, body);
}

std::int64_t shownHealth(const server& zone, const character& c) {
  return std::int64_t{maximumHealth(*zone.statTables, c)} - directHealthBonus(*zone.statTables, c);
}

// Takes the items' own bonus to the maximum back out, so a change of this value comes from the
// character and not from what it wears.
std::int64_t shownNano(const server& zone, const character& c) {
  std::int64_t value = maximumNano(*zone.statTables, c);
  if (c.inventory) {
    for (const ownedItem& item : c.inventory->Items) value -= equipmentBonus(gameTables(zone), item, maxNanoStat, 0);
  }
  return value;
}

}  // namespace

std::uint32_t trainingMaximum(const server& zone, const character& c, std::uint32_t stat) {
  const IPTrainingData& table = gameTables(zone).IPTraining;
  const std::uint32_t level = c.level;
  if (isAbility(stat)) {
    auto breed = table.Breeds.find(breedOf(c));
    if (breed == table.Breeds.end()) return 0;
    const std::size_t a = stat - 16;
    // An ability grows by 3 a level up to the breed's maximum: a base of 6 allows 36 at level 10.
    return std::min(breed->second.Maximum[a], breed->second.Base[a] + 3 * level);
  }
  const std::uint32_t factor = professionFactor(table, c, stat);
  // Rounds a tenth of the factor to the nearest row: 24 gives row 2 and 25 gives row 3.
  const auto rowKey = static_cast<std::uint32_t>(0.10000000149011612 * factor + 0.5);
  SkillLimit row;
  if (auto found = table.Limits.find(rowKey); found != table.Limits.end()) row = found->second;
  std::size_t title = 1;
  // Counts the thresholds reached, so title runs from 1 to 6: level 14 is title 1, level 15 title
  // 2, level 190 title 6.
  for (std::uint32_t threshold : {15u, 50u, 100u, 150u, 190u}) title += level >= threshold ? 1 : 0;
  const std::uint32_t cap = row.Titles[title - 1];
  std::uint32_t levelCap = 0;
  if (title == 1) {
    levelCap = std::min(cap, row.PerLevel * level + 5);
  } else {
    const std::uint32_t previous = row.Titles[title - 2];
    // Counts the levels spent in this title, the first one as 1. The subtraction is unsigned, so
    // the table's start level must not lie above the threshold that gave the title.
    const std::uint32_t k = level - table.TitleLevels[title - 1] + 1;
    // Growth starts from the cap of the title before and is held to 6 a level: with a previous cap
    // of 100, k = 2 and PerLevel 8, the limit is 112 and not 116.
    levelCap = std::min({cap, previous + k * row.PerLevel, previous + 6 * k});
  }
  auto weights = table.Weights.find(stat);
  if (weights == table.Weights.end()) return levelCap;
  std::int64_t sum = 0;
  for (std::size_t j = 0; j < 6; ++j) {
    sum += std::int64_t{weights->second[j]} * effectiveAbility(*zone.statTables, c, static_cast<std::uint32_t>(16 + j));
  }
  // Works out to about 2 % of the weighted sum, cut to a whole number. The constant lies just
  // under 0.01, so a sum of 20000 gives 399 and not 400.
  const auto abilityCap = static_cast<std::int64_t>(static_cast<double>(sum) * 0.009999999776482582 * 0.25 * 8.0);
  // An ability cap of 0 or less is ignored and the level cap stands alone.
  if (abilityCap > 0) return static_cast<std::uint32_t>(std::min<std::int64_t>(levelCap, abilityCap));
  return levelCap;
}

// A malformed length is an error, while a snapshot that breaks a rule is answered with the
// server's unchanged values, which puts the client's display right again.
error handleSkillTraining(server& zone, const std::shared_ptr<worldClient>& client,
                          std::span<const std::uint8_t> message) {
  if (message.size() != trainingLength || getU32(message, 16) != trainingEntries)
    return errorf("invalid skill training snapshot length");
  const std::shared_ptr<character> held = actingPlayer(zone, client, requiredState::ready);
  if (!held) return {};
  character& live = *held;
  const statContent& t = *zone.statTables;
  const IPTrainingData& table = gameTables(zone).IPTraining;
  const wallTime now = zone.clock->wallNow();

  // All changes go into this copy, which is dropped unless the snapshot is valid and paid for.
  character trial = live;
  trial.stats = baseStats(t, live);
  auto breed = table.Breeds.find(breedOf(live));
  bool valid = live.health > 0 && getU32(message, 4) == characterIdentity && getU32(message, 8) == client->id &&
               breed != table.Breeds.end() && breed->second.Cost[0] != 0;
  std::map<std::uint32_t, std::uint32_t> requested;
  for (std::size_t k = 0; k < trainingEntries; ++k) {
    const std::uint32_t stat = getU32(message, 20 + 8 * k);
    // A stat named twice makes the whole snapshot invalid.
    if (!requested.insert_or_assign(stat, getU32(message, 24 + 8 * k)).second) valid = false;
  }
  struct change {
    std::uint32_t stat, from, to;
  };
  std::vector<change> changes;
  if (valid) {
    for (const trainedStat& s : trainingStats(trial.stats)) {
      auto wanted = requested.find(s.stat);
      // Training can't lower a value, and the upper bound keeps the cast to 16 bits below from
      // cutting anything off.
      if (wanted == requested.end() || wanted->second < *s.value || wanted->second > 65535) {
        valid = false;
        break;
      }
      // Must come before the write below, since s.value still holds the old value here.
      if (wanted->second > *s.value) changes.push_back({s.stat, *s.value, wanted->second});
      *s.value = static_cast<std::uint16_t>(wanted->second);
    }
  }
  if (valid) {
    // Runs after the whole snapshot is in the copy, so a skill's limit already counts abilities
    // raised by the same request.
    for (const change& c : changes) {
      if (c.to > trainingMaximum(zone, trial, c.stat)) valid = false;
    }
  }
  bool trained = false;
  if (valid) {
    std::uint64_t cost = 0;
    for (const change& c : changes) {
      const std::uint64_t factor = isAbility(c.stat) ? 10 * std::uint64_t{breed->second.Cost[c.stat - 16]}
                                                     : professionFactor(table, trial, c.stat);
      // Each step costs the factor times the value it starts from, with 0 counted as 1. Factor 24
      // from 5 to 7 costs 24 * (5 + 6) = 264 tenths, which the rounding up below makes 27 points.
      for (std::uint64_t v = c.from; v < c.to; ++v) cost += factor * std::max<std::uint64_t>(v, 1);
    }
    const std::uint64_t points = (cost + 9) / 10;
    trained = trial.stats.ImprovementPoints >= points;
    if (trained) trial.stats.ImprovementPoints -= static_cast<std::uint32_t>(points);
  }

  combatOutbox outbox;
  if (trained) {
    const movementTables moves = movementTablesOf(zone);
    // Brings the position up to now with the old values, before training can change the speed.
    character moved = live;
    if (moved.followTarget == 0) advanceMovement(moves, moved, now);
    if (error err = saveUser(zone, trial)) return err;
    const std::int64_t healthBefore = shownHealth(zone, live), nanoBefore = shownNano(zone, live);
    const std::int32_t ratingBefore = attackRating(zone, live);
    // Compares the copy with the live character, so it must be worked out before the copy is moved
    // away.
    const bool movementChanges =
        maximumHealth(t, trial) != maximumHealth(t, live) ||
        trainedValue(trial.stats, runSpeedTrained) != trainedValue(live.stats, runSpeedTrained) ||
        swimmingMovementSpeed(moves, trial) != swimmingMovementSpeed(moves, live);
    live = std::move(trial);
    if (movementChanges) {
      // The trained copy still has the position from the start of the request; the one settled at
      // the old speed replaces it.
      live.position = moved.position;
      live.rotation = moved.rotation;
      live.movement = moved.movement;
      live.roomState = moved.roomState;
    }
    const std::int64_t healthAfter = shownHealth(zone, live), nanoAfter = shownNano(zone, live);
    const std::int32_t ratingAfter = attackRating(zone, live);
    if (healthAfter != healthBefore)
      queueResourceMaximum(zone, outbox, live, maxHealthStat, static_cast<std::uint32_t>(healthAfter));
    if (nanoAfter != nanoBefore)
      queueResourceMaximum(zone, outbox, live, maxNanoStat, static_cast<std::uint32_t>(nanoAfter));
    if (ratingAfter != ratingBefore) {
      queueCombat(zone, outbox, live, live,
                  {characterStatPacket(live.id, attackRatingStat, static_cast<std::uint32_t>(ratingAfter))});
    }
  }
  const characterStats shown = baseStats(t, live);
  // A real change goes through queueCombat to those who see the character. A refusal, or a
  // snapshot that raises nothing, is answered to this client alone.
  if (trained && !changes.empty()) {
    queueCombat(zone, outbox, live, live, {trainingList(live.id, shown)});
  } else {
    queuePacket(outbox, client, sharePacket(trainingList(live.id, shown)));
  }
  queuePacket(outbox, client,
              sharePacket(characterStatPacket(live.id, improvementPointsStat, shown.ImprovementPoints)));
  sendCombatUpdates(zone, outbox);
  return {};
}

}  // namespace qv
