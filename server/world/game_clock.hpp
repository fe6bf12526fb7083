#pragma once
// The game clock and the administrator's weather. Neither ticks: the clock is
// a formula over real time from a stored start, the weather a code with an
// end time. The world directory holds the world-wide values, every zone its
// own copy; a change is applied to the directory first and then run in every
// zone, which tells its clients.
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/zone_runtime.hpp"

#include <cstdint>
#include <memory>

namespace qv {

class worldRuntime;

// The game clock and weather the directory hands to every zone it makes.
struct worldEnvironment {
  double gameSeconds = 0;  // at clockStarted
  wallTime clockStarted{};
  std::int64_t weather = 0;  // 0: none
  wallTime weatherUntil{};
};

// A game day has 27 game hours; game time runs 15 times faster than real time.
inline constexpr double gameDaySeconds = 97'200;
inline constexpr double gameSecondsPerSecond = 15;

// The game seconds of the day at `now` for a clock that read `baseSeconds`
// at `clockStarted`. The remainder keeps the sign of the dividend, so a clock
// started in the future reads below zero.
double currentGameSeconds(wallTime clockStarted, double baseSeconds, wallTime now);

// A change of the environment: `apply` stores it in the directory's values
// (on the directory task), `execute` in one zone's (on that zone's task),
// telling its clients. Neither fails.
class environmentChange : public zoneCommand {
 public:
  virtual void apply(worldEnvironment& environment) const = 0;
};

// The clock restarts at `seconds` from `started`.
class zoneGameTime final : public environmentChange {
 public:
  zoneGameTime(double s, wallTime t) : seconds(s), started(t) {}
  void apply(worldEnvironment& environment) const override;
  error execute(server& zone) override;
  const double seconds;
  const wallTime started;
};

// The weather `weather` holds until `until`.
class zoneWeather final : public environmentChange {
 public:
  zoneWeather(std::int64_t w, wallTime u) : weather(w), until(u) {}
  void apply(worldEnvironment& environment) const override;
  error execute(server& zone) override;
  const std::int64_t weather;
  const wallTime until;
};

// Ends the weather once its time is up; while one is in force, every 5 s
// queues the weather message for every ready, loaded client of the later
// layout (classic clients never get it). Run by the movement step and by a
// weather change.
void weatherUpdates(server& zone, wallTime now, combatOutbox& outbox);

// Applies the change to the directory, then runs it in every zone in turn as
// an observation (a sleeping population stays asleep). The first error ends
// it, the zones after it keeping their old values; the closed-connection
// error when the directory or a zone has stopped.
error publishEnvironment(worldRuntime& world, std::shared_ptr<environmentChange> change);

}  // namespace qv
