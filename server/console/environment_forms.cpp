// The game clock and the weather set from the General page: world
// operations that record the change with the world directory and then run it
// in every zone, which tells its clients.
#include "console/forms.hpp"
#include "console/pages.hpp"
#include "database/database_writer.hpp"
#include "database/value_forms.hpp"
#include "web/page.hpp"
#include "world/game_clock.hpp"
#include "world/state.hpp"
#include "world/world_runtime.hpp"
#include "world/world_services.hpp"

#include <chrono>
#include <limits>
#include <memory>

namespace qv {

namespace {

using namespace std::chrono_literals;

constexpr auto consoleWeatherPeriod = 300s;

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> formInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// A form value from the body, else from the query.
std::string_view formOrQuery(const result<formValues>& form, const formValues& query, std::string_view key) {
  if (form && form->has(key)) return form->get(key);
  return query.get(key);
}

// Applies the change to the directory and every zone; before the simulation
// starts, to the server's own state.
error publishChange(server& srv, const std::shared_ptr<environmentChange>& change) {
  if (const auto world = srv.world) return publishEnvironment(*world, change);
  return change->execute(srv);
}

// Runs `run` as a world operation, or at once before the simulation starts.
error runWorldOperation(server& srv, const std::function<error()>& run) {
  if (const auto world = srv.world) return operate(*world, [run](worldCoordinator&) { return run(); });
  return run();
}

error setClock(server& srv, std::int64_t hour, std::int64_t minute) {
  return runWorldOperation(srv, [&srv, hour, minute]() -> error {
    const wallTime now = srv.clock->wallNow();
    const auto seconds = static_cast<double>(hour * 3600 + minute * 60);
    recordUpdate write("world", "game_seconds, clock_started", 1, {sqlValue(seconds), sqlValue(formatRFC3339(now))});
    if (error err = commitWrite(srv, write)) return err;
    return publishChange(srv, std::make_shared<zoneGameTime>(seconds, now));
  });
}

error imposeWeather(server& srv, std::int64_t weather) {
  return runWorldOperation(srv, [&srv, weather]() -> error {
    const wallTime until = srv.clock->wallNow() + consoleWeatherPeriod;
    return publishChange(srv, std::make_shared<zoneWeather>(weather, until));
  });
}

void serveSetTime(server* srv, const pageRequest& req, pageResponse& res) {
  const auto form = requestForm(req, req.bodyError);
  const formValues query = queryValues(req);
  const auto hour = formInteger(formOrQuery(form, query, "hour"));
  const auto minute = formInteger(formOrQuery(form, query, "minute"));
  if (!hour || !minute || *hour < 0 || *hour > 26 || *minute < 0 || *minute > 59) {
    writePlainError(res, 400, "Hour must be 0-26 and minute 0-59");
    return;
  }
  const error err = setClock(*srv, *hour, *minute);
  if (err) {
    writePlainError(res, 500, err.message());
    return;
  }
  writeRedirect(req, res, srv->baseURL + "admin", 303);
}

void serveSetWeather(server* srv, const pageRequest& req, pageResponse& res) {
  const auto form = requestForm(req, req.bodyError);
  const auto weather = formInteger(formOrQuery(form, queryValues(req), "weather"));
  if (!weather || *weather < 1 || *weather > 4) {
    writePlainError(res, 400, "Invalid weather");
    return;
  }
  const error err = imposeWeather(*srv, *weather);
  if (err) {
    writePlainError(res, 500, err.message());
    return;
  }
  writeRedirect(req, res, srv->baseURL + "admin", 303);
}

}  // namespace

page setGameTime() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveSetTime(&s, req, res); },
                   consoleFormLimit};
}

page setWeather() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveSetWeather(&s, req, res); },
                   consoleFormLimit};
}

}  // namespace qv
