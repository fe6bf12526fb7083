#include "world/state.hpp"

#include "database/identities.hpp"
#include "gamedata/load.hpp"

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
  return t.storedSeconds + std::max<std::int64_t>(0, ran.count());
}

std::uint32_t combatRollOf(const worldServices& services, std::uint32_t bound) {
  if (bound == 0) return 0;
  if (services.combatRoll) return services.combatRoll(bound);
  return static_cast<std::uint32_t>(services.random->below(bound));
}

std::unique_ptr<server> newZone(const worldServices& services, double gameSeconds, wallTime clockStarted,
                                std::int64_t weather, wallTime weatherUntil) {
  auto zone = std::make_unique<server>();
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
  zone->nextCharacter = source.nextCharacter;
  zone->nextNPC = source.nextNPC;
  zone->nextItem = source.nextItem;
  return zone;
}

}  // namespace qv
