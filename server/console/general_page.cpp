// The start page: the world's live counts, the database's size, the game
// clock and the weather with the forms that set them; and the statistics the
// page polls for its query rate.
#include "console/html_writer.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "database/console_rows.hpp"
#include "web/admin_players.hpp"
#include "web/page.hpp"
#include "world/game_clock.hpp"
#include "world/state.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>

namespace qv {

namespace {

// The weather codes an administrator can impose, in code order from 1.
constexpr std::array<std::string_view, 4> generalWeatherNames = {"Clear", "Rain", "Clouds", "Fog and clouds"};

// Polls the statistics every 2 s while the page is visible and shows the
// statements per second between two successful samples.
constexpr std::string_view generalQueryRateScript = R"js(<script>
(function(){
  var out=document.getElementById('query-rate'),last=null;
  function sample(){
    if(document.hidden)return;
    fetch('admin/stats',{cache:'no-store',credentials:'same-origin'}).then(function(r){
      if(!r.ok)throw new Error('HTTP '+r.status);
      return r.json();
    }).then(function(s){
      if(last&&s.time>last.time)out.textContent=((s.queries-last.queries)/(s.time-last.time)).toFixed(1);
      last=s;
    }).catch(function(){out.textContent='Unavailable';});
  }
  setInterval(sample,2000);
  sample();
})();
</script>)js";

// The environment the page shows: the directory's snapshot, or before the
// simulation starts the server's own clock and weather.
struct generalEnvironment {
  // Stays default-constructed until the simulation runs; the counts are then made from that empty
  // snapshot.
  worldSnapshot zones;
  double seconds = 0;
  std::int64_t weather = 0;
};

result<generalEnvironment> readEnvironment(server& srv) {
  generalEnvironment out;
  if (const auto world = srv.world) {
    auto taken = snapshot(*world);
    if (!taken) return fail(taken.error());
    // The two plain values are copied out before the snapshot is moved into zones on the last
    // step.
    out.seconds = taken->seconds;
    out.weather = taken->weather;
    out.zones = std::move(*taken);
    return out;
  }
  const wallTime now = srv.clock->wallNow();
  out.seconds = currentGameSeconds(srv.clockStarted, srv.gameSeconds, now);
  // An imposed weather counts only until its end time. From then on the code is 0, which the page
  // shows as no choice made.
  out.weather = now < srv.weatherUntil ? srv.weather : 0;
  return out;
}

std::uint64_t fileSize(const std::filesystem::path& path) {
  // The error_code overload reports failure without throwing, so a file that does not exist simply
  // counts as 0 bytes.
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Everything the page prints, gathered before any output so that writing it cannot fail halfway on
// a database or world error.
struct generalFigures {
  generalEnvironment environment;
  worldCounts counts;
  std::int64_t items = 0;
  std::uint64_t databaseBytes = 0;
};

// Stops at the first source that fails and passes its error on. The environment has to come first
// because the counts are taken from its zones.
result<generalFigures> readGeneralFigures(server& srv) {
  generalFigures out;
  auto environment = readEnvironment(srv);
  if (!environment) return fail(environment.error());
  out.environment = std::move(*environment);
  auto counts = adminCounts(srv, out.environment.zones);
  if (!counts) return fail(counts.error());
  out.counts = *counts;
  if (!srv.db) return fail(errorf("database is closed"));
  auto items = countItems(*srv.db);
  if (!items) return fail(items.error());
  out.items = items->value_or(0);
  // SQLite keeps recent commits in the write-ahead log until a checkpoint, so the main file alone
  // would understate the size. Both paths are relative to the working directory.
  out.databaseBytes = fileSize("data/world.sqlite") + fileSize("data/world.sqlite-wal");
  return out;
}

void writeGeneralPage(server* srv, pageResponse& res, const generalFigures& f) {
  adminPageStart(res, srv->baseURL, "General", sectionGeneral);
  htmlWriter w(res.body);
  w.raw("<h1>General</h1><div class='cards'>");
  w.print("<div>Players<strong>{}</strong></div>", f.counts.players);
  w.print("<div>Connected<strong>{}</strong></div>", f.counts.connected);
  w.print("<div>Item instances<strong>{}</strong></div>", f.items);
  w.print("<div>NPCs<strong>{}</strong></div>", f.counts.npcs);
  // Divides by 1024 * 1024, so 5242880 bytes are shown as 5.0 MB.
  w.print("<div>Database + WAL<strong>{:.1f} MB</strong></div>", static_cast<double>(f.databaseBytes) / 1048576.0);
  w.raw("<div>Database queries / second<strong id='query-rate'>-</strong></div></div>");

  double seconds = f.environment.seconds;
  // Converting a NaN, an infinity or a value too large for the integer is undefined in C++; the
  // first two and negative times are shown as 00:00 instead.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto whole = static_cast<std::int64_t>(seconds);
  const std::int64_t hour = whole / 3600;
  // For 45296 seconds the hour is 12 and the minute is 754 - 720 = 34, so the page shows 12:34.
  const std::int64_t minute = whole / 60 - hour * 60;
  w.print(
      "<section><h2>Game time</h2><p>Game time: {:02d}:{:02d}</p><form method='post' action='admin/time'>"
      "<label>Hour (0-26) <input type='number' name='hour' min='0' max='26' value='{}' required></label> "
      "<label>Minute <input type='number' name='minute' min='0' max='59' value='{}' required></label> "
      "<button>Set time</button></form></section>",
      hour, minute, hour, minute);

  w.raw(
      "<section><h2>Weather</h2><form method='post' action='admin/weather'><label>Conditions "
      "<select name='weather' required>");
  // The placeholder has an empty value and the select is required, so a browser will not send the
  // form until a real condition is picked.
  if (f.environment.weather == 0) w.raw("<option value='' disabled selected>Choose weather</option>");
  for (std::size_t i = 0; i < generalWeatherNames.size(); ++i) {
    // Codes start at 1 while the array starts at 0: index 1, "Rain", is sent as 2. Reordering the
    // names would change what each option imposes.
    const auto code = static_cast<std::int64_t>(i + 1);
    w.print("<option value='{}'{}>{}</option>", code, trustedHTML{code == f.environment.weather ? " selected" : ""},
            generalWeatherNames[i]);
  }
  w.raw(
      "</select></label> <button>Set weather</button> <small class='muted'>5 minutes, then automatic weather "
      "resumes.</small></form></section>");
  // The script looks up the query-rate element as soon as it runs, so it must come after the cards
  // in the page.
  w.raw(generalQueryRateScript);
  adminPageEnd(res);
}

void serveGeneral(server* srv, const pageRequest&, pageResponse& res) {
  auto figures = readGeneralFigures(*srv);
  if (!figures) {
    writePlainError(res, 500, figures.error().message());
    return;
  }
  res.status = 200;
  writeGeneralPage(srv, res, *figures);
}

void serveStats(server* srv, const pageRequest&, pageResponse& res) {
  // Relaxed order is enough because the number is only displayed and no other data is read on the
  // strength of it. The open database's own count is added to it.
  std::uint64_t queries = srv->databaseQueries.load(std::memory_order_relaxed);
  if (const auto db = srv->db) queries += db->queries();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(srv->clock->wallNow().time_since_epoch());
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  // The milliseconds are padded to three digits: 12056 ms becomes 12.056, where an unpadded 12.56
  // would be a different time. The script divides by the difference of these times, so 100 queries
  // at 10.000 and 150 at 12.000 show as 25.0.
  res.body = fmt::format("{{\"queries\":{},\"time\":{}.{:03d}}}\n", queries, now.count() / 1000, now.count() % 1000);
}

}  // namespace

page generalPage() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveGeneral(&s, req, res); }};
}

page adminStats() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveStats(&s, req, res); }};
}

}  // namespace qv
