/*
 * Works out what an NPC kill earns the player who led it, and later gives that to the player.
 * prepareKillReward reads the zone without changing it and returns an award holding absolute
 * results, not increments. The award is itself the database write, and applyExperienceAward copies
 * the same values into the live character and queues the packets. Experience is kept as progress
 * within the current level, while the packets carry totals counted from level 1, so
 * experienceBelow converts between the two.
 */
#include "combat/progression.hpp"
#include "stats/stat_ids.hpp"

#include "combat/nano_effects.hpp"
#include "gamedata/npc_combat.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"
#include "teams/teams.hpp"
#include "stats/stats.hpp"
#include "world/character_stats.hpp"
#include "world/world_services.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

// Totals are summed in 64 bits but sent as 32-bit words, so a larger total is held at the maximum
// instead of wrapping.
std::uint32_t clamp32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); }

// What level `level` needs to reach the next one (0 past the table).
std::uint64_t levelEntry(const gameContent& content, std::uint16_t level) {
  // Level 1 reads entry 0. For level 0 the index wraps to a huge value, which the range check
  // below turns into 0.
  const std::size_t i = static_cast<std::size_t>(level) - 1;
  return level >= 1 && i < content.ExperienceTable.size() ? content.ExperienceTable[i] : 0;
}

// The improvement points one level-up to `level` gives.
std::uint64_t levelPoints(const statContent& t, std::uint16_t profession, std::uint16_t level) {
  // Profession 0 takes the row of profession 1. Within the row the points depend on the title
  // level that `level` falls in, counted from 1.
  const auto row = professionResources(t, profession <= 1 ? 1 : profession);
  return row ? row->ip[titleLevel(level) - 1] : 0;
}

bool inTeam(const character& c) { return c.team && c.team->id != 0; }

std::vector<std::uint8_t> levelChangePacket(std::uint32_t id, const std::array<std::uint32_t, 8>& words) {
  std::array<std::uint8_t, 32> body{};
  for (std::size_t i = 0; i < words.size(); ++i) putU32(body, 4 * i, words[i]);
  return messagePacket(levelChangeMessage, characterIdentity, id, body);
}

}  // namespace

// `amount` is not stored; it only serves the level-change packet.
error experienceAward::persist(transaction& tx) {
  const sqlValue values[] = {level, experience, improvementPoints};
  return updateRecord(tx, "characters", owner, "level, experience, improvement_points", values);
}

std::uint64_t experienceBelow(const gameContent& content, std::uint16_t level) {
  std::uint64_t sum = 0;
  // Comparing i + 1 with the level keeps level 0 from wrapping. Level 1 gives 0, and level 3 adds
  // entries 0 and 1.
  for (std::size_t i = 0; i + 1 < level && i < content.ExperienceTable.size(); ++i) sum += content.ExperienceTable[i];
  return sum;
}

// `victim` is the prepared copy at 0 health while the zone still holds the NPC alive, so this has
// to run before the copy replaces the live entry. Afterwards the same kill would earn nothing.
result<std::shared_ptr<experienceAward>> prepareKillReward(server& zone, const character& victim, wallTime) {
  const std::shared_ptr<experienceAward> none;
  // Only a new kill: the NPC dies now, its live entry still stands.
  if (!victim.npc || victim.health != 0) return none;
  const auto live = zone.characters.find(victim.id);
  if (live == zone.characters.end() || !live->second || live->second->health == 0) return none;
  if (!victim.combatProfile || victim.combatProfile->Experience == 0) return none;

  // A kill led by a team, or by a player who has joined one since, earns nothing.
  const std::uint32_t killerID = victim.leadingContributor.player;
  const auto found = zone.characters.find(killerID);
  if (killerID == 0 || found == zone.characters.end() || !found->second) return none;
  const character& killer = *found->second;
  if (killer.npc || inTeam(killer) || killer.health == 0) return none;
  // An NPC may be at most two levels below its killer: one of level 10 still rewards level 12, but
  // not level 13.
  if (killer.level < 1 || killer.level >= maximumLevel || killer.playfield != victim.playfield ||
      std::uint32_t{victim.level} + 2 < killer.level)
    return none;
  // The killer's client must be fully in the zone and have this NPC among those it holds.
  const auto client = zone.clients.find(killer.id);
  if (client == zone.clients.end() || !client->second || !client->second->ready || client->second->loading ||
      !client->second->npcs.contains(victim.id))
    return none;

  const statContent& t = *zone.statTables;
  // The bonus is a percentage from equipment and running nanos together. With 250 experience and a
  // bonus of 15 the reward is 250 * 115 / 100 = 287, rounded down. A bonus of -100 or less leaves
  // 0, which means no award.
  const std::int64_t bonus =
      std::int64_t{equipmentBonus(t, killer, experienceBonusStat)} + nanoBonus(t, killer, experienceBonusStat);
  const std::uint64_t reward = std::uint64_t{victim.combatProfile->Experience} *
                               static_cast<std::uint64_t>(std::max<std::int64_t>(0, 100 + bonus)) / 100;
  if (reward == 0) return none;

  const gameContent& content = gameTables(zone);
  std::uint16_t level = killer.level;
  std::uint64_t xp = reward + killer.experience;
  std::uint64_t points = baseStats(t, killer).ImprovementPoints;
  // One kill can give several levels. With 900 progress, a reward of 300 and 1000 needed, the
  // player rises one level and keeps 200. Each level passed adds the points of the level reached,
  // not of the one left.
  while (level < maximumLevel && xp >= levelEntry(content, level)) {
    xp -= levelEntry(content, level);
    ++level;
    points += levelPoints(t, killer.profession, level);
  }
  // The sum is kept in 64 bits so that this check sees an overflow before the value is narrowed
  // below.
  if (points > UINT32_MAX) return fail(errorf("player {} IP exceeds uint32", killer.id));

  auto award = std::make_shared<experienceAward>();
  award->owner = killer.id;
  award->level = level;
  // The last level has no progress, so whatever is left over is dropped.
  award->experience = level == maximumLevel ? 0 : static_cast<std::uint32_t>(xp);
  award->improvementPoints = static_cast<std::uint32_t>(points);
  // The gain is the difference of the two totals, so experience dropped at the last level is not
  // counted. The comparison keeps the unsigned subtraction from wrapping.
  const std::uint64_t before = experienceBelow(content, killer.level) + killer.experience;
  const std::uint64_t after = experienceBelow(content, level) + award->experience;
  award->amount = after > before ? clamp32(after - before) : 0;
  return award;
}

void applyExperienceAward(server& zone, const experienceAward& award, wallTime now, combatOutbox& outbox) {
  const auto found = zone.characters.find(award.owner);
  if (found == zone.characters.end() || !found->second) return;
  character& owner = *found->second;
  const character before = owner;
  const statContent& t = *zone.statTables;

  // Defaults made explicit first, so the points do not stand in for a whole stat set.
  owner.stats = baseStats(t, owner);
  owner.level = award.level;
  owner.experience = award.experience;
  owner.stats.ImprovementPoints = award.improvementPoints;
  // The saved profile takes the same three values that persist wrote, so it keeps matching the
  // stored row.
  owner.savedProfile.Level = award.level;
  owner.savedProfile.Experience = award.experience;
  owner.savedProfile.Stats.ImprovementPoints = award.improvementPoints;

  const gameContent& content = gameTables(zone);
  const std::uint64_t below = experienceBelow(content, owner.level);
  // At the last level there is nothing to reach, so both bounds of the level are the same total.
  const std::uint64_t next = owner.level < maximumLevel ? below + levelEntry(content, owner.level) : below;
  const auto client = zone.clients.find(owner.id);
  const std::shared_ptr<worldClient> own = client == zone.clients.end() ? nullptr : client->second;

  // Without a new level only the player's own client hears of the kill, as a new experience total;
  // the people around are told nothing.
  if (owner.level == before.level) {
    if (own)
      queuePacket(outbox, own,
                  sharePacket(characterStatPacket(owner.id, experienceStat, clamp32(below + owner.experience))));
    return;
  }
  const std::uint32_t title = titleLevel(owner.level);
  const bool titleChanged = title != titleLevel(before.level);
  if (own) {
    queuePacket(outbox, own,
                sharePacket(levelChangePacket(
                    owner.id, {owner.level, owner.stats.ImprovementPoints, clamp32(below + owner.experience),
                               clamp32(below), clamp32(next), titleChanged ? title : 0u, 2, award.amount})));
    // An insured total below the start of the new level is shown to the client as that start.
    if (owner.insuredExperience < below)
      queuePacket(outbox, own, sharePacket(characterStatPacket(owner.id, insuredExperienceStat, clamp32(below))));
  }
  const sharedPacket levelShown = sharePacket(characterStatPacket(owner.id, levelStat, owner.level));
  // Stays null when the title is unchanged, which the loop below tests before queuing it.
  const sharedPacket titleShown =
      titleChanged ? sharePacket(characterStatPacket(owner.id, titleLevelStat, title)) : nullptr;
  // Only clients that are ready, know this player and have their own character in the same
  // playfield are told. They share one built packet.
  for (const auto& [id, viewer] : zone.clients) {
    if (!viewer || !viewer->ready || viewer->loading || !knows(*viewer, owner)) continue;
    const auto seer = zone.characters.find(viewer->id);
    if (seer == zone.characters.end() || !seer->second || seer->second->playfield != owner.playfield) continue;
    queuePacket(outbox, viewer, levelShown);
    if (titleShown) queuePacket(outbox, viewer, titleShown);
  }
  finishResourceChange(zone, owner, now, before, outbox);
}

}  // namespace qv
