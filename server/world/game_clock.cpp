/*
 * Computes the game time from a stored start and carries clock and weather changes into the zones.
 * publishEnvironment hands one change object to the directory, which answers with the zones to
 * visit, and runs it in them one by one. There execute stores the values and queues the messages
 * that sendCombatUpdates sends. A weather change queues its messages through weatherUpdates, which
 * paces itself by the zone's nextWeather.
 */
#include "world/game_clock.hpp"

#include "gamedata/load.hpp"
#include "protocol/environment_packets.hpp"
#include "world/world_runtime.hpp"

#include <chrono>
#include <cmath>

namespace qv {

namespace {

using namespace std::chrono_literals;

constexpr nanoseconds weatherResend = 5s;

}  // namespace

double currentGameSeconds(wallTime clockStarted, double baseSeconds, wallTime now) {
  const auto elapsed = std::chrono::duration_cast<nanoseconds>(now - clockStarted);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const double seconds = static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
  // With a base of 97,000 and 20 real seconds gone this is 300 + 97,000 = 97,300, which wraps to
  // 100.
  return std::fmod(seconds * gameSecondsPerSecond + baseSeconds, gameDaySeconds);
}

void zoneGameTime::apply(worldEnvironment& environment) const {
  environment.gameSeconds = seconds;
  environment.clockStarted = started;
}

error zoneGameTime::execute(server& zone) {
  zone.gameSeconds = seconds;
  zone.clockStarted = started;
  combatOutbox outbox;
  for (const auto& [id, client] : zone.clients) {
    if (client && client->ready) {
      queuePacket(outbox, client, sharePacket(gameTimePacket(id, seconds)));
    }
  }
  sendCombatUpdates(zone, outbox);
  return {};
}

void zoneWeather::apply(worldEnvironment& environment) const {
  environment.weather = weather;
  environment.weatherUntil = until;
}

error zoneWeather::execute(server& zone) {
  zone.weather = weather;
  zone.weatherUntil = until;
  zone.nextWeather = wallTime{};  // due at once
  combatOutbox outbox;
  // Without the reset of nextWeather above, a change within 5 s of the last message would wait for
  // a later call.
  weatherUpdates(zone, zone.clock->wallNow(), outbox);
  sendCombatUpdates(zone, outbox);
  return {};
}

void weatherUpdates(server& zone, wallTime now, combatOutbox& outbox) {
  // The end time itself counts as over: at now == weatherUntil the code is cleared.
  if (!(now < zone.weatherUntil)) zone.weather = 0;
  if (zone.weather == 0 || now < zone.nextWeather) return;
  zone.nextWeather = now + weatherResend;
  const auto& playfields = gameTables(zone).Playfields;
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->ready || client->loading || !client->target) continue;
    const auto found = zone.characters.find(id);
    if (found == zone.characters.end() || !found->second) continue;
    const character& c = *found->second;
    // A playfield missing from the tables keeps a zero origin, so the position goes out unshifted.
    std::array<std::uint32_t, 2> origin{};
    if (const auto p = playfields.find(c.playfield); p != playfields.end()) origin = p->second.Origin;
    const float x = c.position[0] + static_cast<float>(origin[0]);
    const float z = c.position[2] + static_cast<float>(origin[1]);
    queuePacket(outbox, client, sharePacket(weatherPacket(id, zone.weather, x, c.position[1], z)));
  }
}

error publishEnvironment(worldRuntime& world, std::shared_ptr<environmentChange> change) {
  worldEnvironmentUpdate update{change, {}};
  // Taken before the move, since the update is given away with the send.
  const auto answer = update.reply;
  if (world.environment.send(std::move(update))) return closedConnection();
  for (const auto& zone : answer.get()) {
    if (error err = sendZoneRequest(*zone, change, true)) return err;
  }
  return {};
}

}  // namespace qv
