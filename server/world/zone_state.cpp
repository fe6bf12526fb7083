/*
 * Keeps an index from a character id to the characters that hold a trace of it, and sets up zones
 * from a set of world services. noteTraces only adds to the index, so an entry can outlive the
 * trace behind it. traceHoldersOf and the sweep therefore check entries against the characters and
 * drop the stale ones, while traceEntries follows the total. Extra entries do no harm, but a
 * missing one hides a holder, so a character that gains a trace has to be passed to noteTraces.
 */
#include "world/state.hpp"

#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "npc/npc_types.hpp"

#include <algorithm>
#include <chrono>

namespace qv {

const gameContent& gameTables(const worldServices& services) {
  return services.content ? *services.content : gameData();
}

std::int64_t worldRunningSeconds(const worldServices& services) {
  const worldRunningTime& t = services.runningTime;
  if (!t.since) return t.storedSeconds;
  const auto ran = std::chrono::duration_cast<std::chrono::seconds>(services.clock->now() - *t.since);
  // A clock reading earlier than `since` counts as zero: with 100 stored and `since` 5 seconds
  // ahead, the result is 100, not 95.
  return t.storedSeconds + std::max<std::int64_t>(0, ran.count());
}

std::uint32_t combatRollOf(const worldServices& services, std::uint32_t bound) {
  // A bound of 0 has no valid roll, so neither source is asked.
  if (bound == 0) return 0;
  if (services.combatRoll) return services.combatRoll(bound);
  return static_cast<std::uint32_t>(services.random->below(bound));
}

namespace {

// Calls `visit` with every character `c` holds a trace of (repeats possible).
template <typename Visit>
void forEachTrace(const character& c, Visit&& visit) {
  for (const activeNano& n : c.activeNanos) {
    // Caster 0 and the character's own nanos leave no trace of another character.
    if (n.caster != 0 && n.caster != c.id) visit(n.caster);
  }
  // A team's share stays the team's whoever dealt it.
  for (const auto& [who, damage] : c.damageContributors) {
    if (who.player != 0 && who.team == 0) visit(who.player);
  }
  if (c.leadingContributor.player != 0 && c.leadingContributor.team == 0) visit(c.leadingContributor.player);
  if (c.corpse && c.corpse->looter != 0) visit(c.corpse->looter);
  if (c.followTarget != 0) visit(c.followTarget);
}

// Drops what no longer holds, every pair at once.
void sweepTraces(server& zone) {
  std::size_t left = 0;
  for (auto it = zone.traceHolders.begin(); it != zone.traceHolders.end();) {
    std::erase_if(it->second, [&](std::uint32_t holder) {
      const auto found = zone.characters.find(holder);
      return found == zone.characters.end() || !found->second || !holdsTraceOf(*found->second, it->first);
    });
    left += it->second.size();
    it = it->second.empty() ? zone.traceHolders.erase(it) : std::next(it);
  }
  // The survivors become the baseline that the next doubling is measured against.
  zone.traceEntries = zone.traceSwept = left;
}

}  // namespace

bool holdsTraceOf(const character& c, std::uint32_t other) {
  bool found = false;
  forEachTrace(c, [&](std::uint32_t id) { found = found || id == other; });
  return found;
}

void noteTraces(server& zone, const character& c) {
  forEachTrace(c, [&](std::uint32_t id) {
    // Only a new pair is counted, so the repeats forEachTrace may give do not inflate the total.
    if (zone.traceHolders[id].insert(c.id).second) ++zone.traceEntries;
  });
  // Entries stay until looked at: a sweep whenever they doubled keeps the
  // index within twice what holds, at a constant cost per entry.
  constexpr std::size_t fewEntries = 4096;
  // With 1000 entries left by the last sweep the next one runs at 4097; with 3000 left, at 6001.
  if (zone.traceEntries > std::max(fewEntries, 2 * zone.traceSwept)) sweepTraces(zone);
}

// Each candidate is checked against its character's present state, so the answer is exact even
// when the index is stale. Looking up an id also prunes its entry.
std::set<std::uint32_t> traceHoldersOf(server& zone, const std::set<std::uint32_t>& ids) {
  std::set<std::uint32_t> out;
  for (const std::uint32_t id : ids) {
    const auto entry = zone.traceHolders.find(id);
    if (entry == zone.traceHolders.end()) continue;
    for (auto it = entry->second.begin(); it != entry->second.end();) {
      const auto found = zone.characters.find(*it);
      if (found != zone.characters.end() && found->second && holdsTraceOf(*found->second, id)) {
        out.insert(*it++);
      } else {
        it = entry->second.erase(it);
        --zone.traceEntries;
      }
    }
    if (entry->second.empty()) zone.traceHolders.erase(entry);
  }
  return out;
}

// Removes these ids as keys only. Where they are listed as holders under other ids they stay until
// a lookup or sweep finds them stale.
void forgetTraces(server& zone, const std::set<std::uint32_t>& ids) {
  for (const std::uint32_t id : ids) {
    const auto entry = zone.traceHolders.find(id);
    if (entry == zone.traceHolders.end()) continue;
    zone.traceEntries -= entry->second.size();
    zone.traceHolders.erase(entry);
  }
}

// Checks one direction: every trace held must be indexed, while stale extras pass.
bool tracesNoted(const server& zone) {
  bool noted = true;
  for (const auto& [id, c] : zone.characters) {
    if (!c) continue;
    forEachTrace(*c, [&](std::uint32_t other) {
      const auto entry = zone.traceHolders.find(other);
      noted = noted && entry != zone.traceHolders.end() && entry->second.contains(id);
    });
  }
  return noted;
}

std::unique_ptr<server> newZone(const worldServices& services, double gameSeconds, wallTime clockStarted,
                                std::int64_t weather, wallTime weatherUntil) {
  auto zone = std::make_unique<server>();
  // Copies only the services part of the zone. It has to precede the door copy below, which it
  // would otherwise overwrite.
  static_cast<worldServices&>(*zone) = services;
  // A zone's door states are its own: opening a door here opens it nowhere else.
  if (services.cityDoors) zone->cityDoors = std::make_shared<std::map<doorOrigin, bool>>(*services.cityDoors);
  zone->gameSeconds = gameSeconds;
  zone->clockStarted = clockStarted;
  zone->weather = weather;
  zone->weatherUntil = weatherUntil;
  return zone;
}

std::unique_ptr<server> emptyZone(server& source) {
  if (!source.identities) source.identities = newWorldIdentities(source.nextItem, source.nextNPC);
  auto zone = newZone(source, source.gameSeconds, source.clockStarted, source.weather, source.weatherUntil);
  // The counters continue from the source's current values; its characters and trace index are not
  // copied.
  zone->nextCharacter = source.nextCharacter;
  zone->nextNPC = source.nextNPC;
  zone->nextItem = source.nextItem;
  return zone;
}

}  // namespace qv
