// The weather's share of the zone's 60 Hz movement step, beside the same
// step without a weather, in the same run.
//
// One zone, driven directly on a manual clock (no zone thread), holds 1,000
// standing players, each with a ready client of the later layout whose
// output queue is drained after every tick as its writer would. The step
// (`advancePlayerMovement`, which ends with the weather's resend) is timed
// over 300 s of game ticks twice: without an administrator weather, and with
// one imposed at the start (resent to all 1,000 clients every 5 s). Reported
// per run: mean, 99th percentile and maximum of the step in microseconds,
// and the bytes queued for the clients.
//
//   bench_weather_step [--clients 1000] [--seconds 300]
#include "gamedata/load.hpp"
#include "movement/player_movement.hpp"
#include "null_conn.hpp"
#include "world/game_clock.hpp"
#include "world/state.hpp"

#include "../tests/support/ready_client.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv {
namespace {

using weatherBenchSteady = std::chrono::steady_clock;
constexpr auto weatherBenchTick = std::chrono::nanoseconds(16'666'666);

struct weatherBenchFigures {
  double meanUs = 0, p99Us = 0, maxUs = 0;
  std::size_t bytes = 0;  // written to the clients
};

weatherBenchFigures runWeatherBench(int clients, int seconds, bool weather) {
  manualClock clk;
  auto stats = std::make_shared<statContent>();
  stats->breedBase[1] = {6, 6, 6, 6, 6, 6};
  worldServices services;
  services.clock = &clk;
  services.statTables = stats;
  auto zone = newZone(services, 0, wallTime{}, 0, wallTime{});
  auto conn = std::make_shared<nullConn>();
  for (int i = 0; i < clients; ++i) {
    const auto id = static_cast<std::uint32_t>(i + 1);
    auto c = std::make_shared<character>();
    c->id = id;
    c->playfield = 505;
    c->position = {10.0f + static_cast<float>(i % 100), 10, 10.0f + static_cast<float>(i / 100)};
    c->rotation = {0, 0, 0, 1};
    c->health = 500;
    zone->characters[id] = c;
    auto client = readyClient(id, conn, true);
    client->output->attachWriter();
    zone->clients[id] = client;
  }
  if (weather) {
    zone->weather = 2;
    zone->weatherUntil = clk.wallNow() + std::chrono::seconds(seconds);
  }
  weatherBenchFigures f;
  std::vector<double> us;
  const int ticks = seconds * 60;
  us.reserve(static_cast<std::size_t>(ticks));
  std::vector<std::uint8_t> batch;
  for (int t = 0; t < ticks; ++t) {
    clk.advance(weatherBenchTick);
    const auto start = weatherBenchSteady::now();
    advancePlayerMovement(*zone, clk.wallNow());
    us.push_back(std::chrono::duration<double, std::micro>(weatherBenchSteady::now() - start).count());
    for (auto& [id, client] : zone->clients) {
      if (client->output->takeBatch(batch) == clientOutput::next::batch) f.bytes += batch.size();
    }
  }
  double sum = 0;
  for (double v : us) sum += v;
  f.meanUs = sum / static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  f.p99Us = us[std::min(us.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(us.size())))];
  f.maxUs = us.back();
  return f;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  int clients = 1000, seconds = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--clients") clients = std::atoi(argv[i + 1]);
    if (key == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  fmt::print("{} later-layout clients in one zone, {} s of 60 Hz movement steps\n", clients, seconds);
  fmt::print("{:<16} {:>10} {:>10} {:>10} {:>14}\n", "run", "mean (us)", "p99 (us)", "max (us)", "bytes out");
  for (const bool weather : {false, true}) {
    const auto f = qv::runWeatherBench(clients, seconds, weather);
    fmt::print("{:<16} {:>10.1f} {:>10.1f} {:>10.1f} {:>14}\n", weather ? "with weather" : "without weather", f.meanUs,
               f.p99Us, f.maxUs, f.bytes);
  }
  return 0;
}
