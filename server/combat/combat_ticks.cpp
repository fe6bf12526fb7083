/*
 * Restores health and nano to players on a two-second period of each client's own clock and wears
 * down their resurrection shock. One step runs the NPCs first, then walks the clients and changes
 * each due player's live character in place. What the players should see is queued in one outbox,
 * which is sent after the last client. Stamina and Psychic set how many seconds lie between gains,
 * and the client's seconds counter decides which steps give one.
 */
#include "combat/combat_ticks.hpp"
#include "stats/stat_ids.hpp"

#include "combat/nano_effects.hpp"
#include "combat/threat.hpp"
#include "protocol/message_packet.hpp"
#include "team_rules/team_packets.hpp"
#include "world/character_stats.hpp"
#include "world/combat_outbox.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

namespace qv {

namespace {

constexpr auto regenerationPeriod = std::chrono::seconds(2);
constexpr std::uint32_t shockStep = 27;

// Indexed by breed.
constexpr std::array<std::int64_t, 8> breedHealthRegeneration{2, 3, 3, 2, 4, 6, 2, 2};
constexpr std::array<std::int64_t, 8> breedNanoRegeneration{2, 3, 3, 4, 2, 1, 2, 2};

// Truncation bites because the widened constants lie slightly off their decimal values: ability 0
// with factor 100 gives 29.999999 and so 29, not 30. High abilities bring the value to zero or
// below, and the floor of 1 keeps the modulo in regeneratePlayer from dividing by zero.
std::uint32_t intervalOf(std::int32_t ability, double factor) {
  // The client's constants are single precision, widened.
  const double value =
      std::trunc((30 - ability * static_cast<double>(0.033333335f)) * factor * static_cast<double>(0.01f));
  return value < 2 ? 1 : static_cast<std::uint32_t>(value);
}

std::uint32_t clampTo(std::int64_t v, std::uint32_t maximum) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, maximum));
}

void regeneratePlayer(server& zone, const std::shared_ptr<worldClient>& client, character& c, wallTime now,
                      combatOutbox& outbox, std::optional<std::vector<std::uint32_t>>& attacked) {
  const statContent& t = *zone.statTables;
  if (c.resurrectionShock > 0) {
    const character before = c;
    // The subtraction is unsigned, so a rest of 27 or less goes straight to 0 instead of wrapping.
    c.resurrectionShock = c.resurrectionShock > shockStep ? c.resurrectionShock - shockStep : 0;
    finishResourceChange(zone, c, now, before, outbox);
  }
  const std::uint32_t healthBefore = c.health;
  auto [healthInterval, nanoInterval] = regenerationIntervals(t, c);
  std::int64_t divisor = 100;
  if (c.sitting) {
    // An interval of 1 is not halved, since 0 would break the modulo below. Sitting also
    // quadruples the body share: a skill of 200 adds 2 standing and 8 sitting.
    if (healthInterval > 1) healthInterval /= 2;
    divisor = 25;
  }
  const std::int64_t body =
      effectiveSkill(t, c, bodyDevelopmentStat, baseStats(t, c).Body.BodyDevelopment, {0, 0, 100, 0, 0, 0});
  // Indexes both eight-entry breed tables directly, so it has to lie in 0 to 7.
  const std::size_t breed = appearanceBreed(c.appearance);
  const std::uint32_t seconds = client->regenerationSeconds;

  const std::uint32_t maxHealth = maximumHealth(t, c);
  if (c.health < maxHealth && seconds % healthInterval == 0) {
    c.health = clampTo(std::int64_t{c.health} + body / divisor + breedHealthRegeneration[breed] +
                           equipmentBonus(t, c, healthRegenerationStat) + nanoBonus(t, c, healthRegenerationStat),
                       maxHealth);
  }
  const std::int64_t gain = std::int64_t{equipmentBonus(t, c, nanoRegenerationStat)} + breedNanoRegeneration[breed] +
                            nanoBonus(t, c, nanoRegenerationStat);
  const std::uint32_t maxNano = maximumNano(t, c);
  // A negative gain is applied to a full pool too, so a drain still takes effect there.
  if (c.nano < maxNano || gain < 0) {
    // The counter moves in twos, so an odd interval is rounded down to even: 29 becomes 28. An
    // interval of 1 becomes 0, which means a gain on every step.
    const std::uint32_t even = nanoInterval - nanoInterval % 2;
    if (even == 0 || seconds % even == 0) c.nano = clampTo(std::int64_t{c.nano} + gain + body / divisor, maxNano);
  }

  if (c.health != healthBefore) {
    queueHealthSnapshot(zone, outbox, c);
  } else if (c.health != maxHealth || seconds % 10 == 0) {
    // Whom the fighters attack, taken once for the step rather than walked
    // for each player of a crowd.
    if (!attacked) attacked = attackedNow(zone);
    queueQuietHealth(zone, outbox, c, *attacked);
  }
  queuePacket(outbox, client, sharePacket(characterStatPacket(c.id, nanoStat, c.nano)));
  queueTeamResources(zone, outbox, c);
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> regenerationIntervals(const statContent& t, const character& c) {
  const double factor = c.fighting != 0 ? 200 : 100;
  return {intervalOf(effectiveAbility(t, c, staminaStat), factor),
          intervalOf(effectiveAbility(t, c, psychicStat), factor)};
}

void advanceRegeneration(server& zone, wallTime now, actionSlice part) {
  combatOutbox outbox;
  advanceNPCRegeneration(zone, now, outbox, part);
  std::optional<std::vector<std::uint32_t>> attacked;
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->ready || client->loading || !part.has(client->id)) continue;
    if (client->regenerationAt == wallTime{}) {
      client->regenerationAt = now;
      continue;
    }
    const auto gap = now - client->regenerationAt;
    if (gap < regenerationPeriod) continue;
    // Moves by whole periods and keeps the remainder: after a gap of 5 s the clock advances 4 s
    // and 1 s counts towards the next step.
    client->regenerationAt += (gap / regenerationPeriod) * regenerationPeriod;
    // However many periods passed, the counter moves by one.
    client->regenerationSeconds += 2;
    const auto found = zone.characters.find(client->id);
    if (found == zone.characters.end() || !found->second || found->second->npc) continue;
    character& c = *found->second;
    // The dead regain nothing, but their team still gets their resources.
    if (c.health == 0) {
      queueTeamResources(zone, outbox, c);
      continue;
    }
    regeneratePlayer(zone, client, c, now, outbox, attacked);
  }
  sendCombatUpdates(zone, outbox);
}

}  // namespace qv
