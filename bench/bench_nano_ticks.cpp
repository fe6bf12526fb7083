// Periodic damage on a crowded zone, driven directly on a manual clock (no
// zone thread; one fake client that sees every NPC, its queue drained after
// each step).
//
// N NPCs each carry a periodic damage effect (five ticks 2 s apart) from one
// player; every NPC survives, so no tick writes the database. The zone's nano
// step (`advanceNanos`) runs every 250 ms of the clock; its p50, p99 and
// worst time are printed beside the 250 ms budget of the step, and beside the
// same step over the same NPCs without effects. The effects are laid on
// again, untimed, when their ticks have run out. By default all ticks come
// due in the same step (the worst case); --spread staggers them over the
// 2 s interval.
//
//   bench_nano_ticks [--npcs 1000] [--steps 800] [--spread 0]
#include "combat/nano_effects.hpp"
#include "npc/npc_types.hpp"
#include "world/character_stats.hpp"

#include "duel_arena.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace qv {
namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr std::uint32_t caster = 1;
constexpr std::uint32_t creepingRot = 310005;  // 8 to 12 damage, five ticks 2 s apart

struct options {
  int npcs = 1000;
  int steps = 800;
  bool spread = false;
};

options parse(int argc, char** argv) {
  options o;
  int spread = 0;
  readCountFlags(argc, argv, {{"--npcs", &o.npcs}, {"--steps", &o.steps}, {"--spread", &spread}});
  o.spread = spread != 0;
  return o;
}

struct tickingZone : duelArena {
  worldClient* client = nullptr;
  std::vector<character*> npcs;
  bool spread = false;

  tickingZone(benchWorld& w, int n, bool spreadTicks) : duelArena(w), spread(spreadTicks) {
    addPlayer(caster, {500, 10, 500});
    client = &addClient(caster);
    for (int i = 0; i < n; ++i) {
      const vec3 at{static_cast<float>(400 + i % 40 * 5), 10, static_cast<float>(400 + i / 40 * 5)};
      character& npc = addBeast(firstBenchNPC + static_cast<std::uint32_t>(i), at, 1'000'000'000, false);
      client->npcs.insert(npc.id);
      npcs.push_back(&npc);
    }
  }
  // Lays a fresh effect on every NPC whose effect has no ticks left.
  void infect() {
    const wallTime now = clk.wallNow();
    for (std::size_t i = 0; i < npcs.size(); ++i) {
      character& npc = *npcs[i];
      if (!npc.activeNanos.empty() && npc.activeNanos[0].ticksLeft != 0) continue;
      const auto offset = spread ? std::chrono::milliseconds(250 * static_cast<std::int64_t>(i % 8)) : 0ms;
      npc.activeNanos = {activeNano{.program = creepingRot,
                                    .caster = caster,
                                    .remaining = 10s,
                                    .expiresAt = now + 10s + offset,
                                    .ticksLeft = 5,
                                    .nextTick = now + 2s + offset}};
      npc.threat.clear();
    }
  }
  void cure() {
    for (auto& npc : npcs) npc->activeNanos.clear();
  }
  struct steps {
    std::vector<double> ticking;   // steps that applied ticks and removed nothing
    std::vector<double> expiring;  // steps that removed run-out effects (each removal stored)
    std::vector<double> idle;      // the others
    std::uint64_t ticks = 0;
  };
  // `count` nano steps 250 ms apart, each timed and filed by what it did.
  steps run(int count, bool ticking) {
    steps out;
    for (int s = 0; s < count; ++s) {
      if (ticking) infect();
      std::uint64_t before = 0, held = 0;
      for (auto& npc : npcs) {
        before += npc->activeNanos.empty() ? 0 : npc->activeNanos[0].ticksLeft;
        held += npc->activeNanos.size();
      }
      clk.advance(250ms);
      const auto start = steady::now();
      advanceNanos(*zone, clk.wallNow());
      const double ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
      std::uint64_t after = 0, kept = 0;
      for (auto& npc : npcs) {
        after += npc->activeNanos.empty() ? 0 : npc->activeNanos[0].ticksLeft;
        kept += npc->activeNanos.size();
      }
      out.ticks += before - after;
      (kept < held ? out.expiring : before != after ? out.ticking : out.idle).push_back(ms);
      drain();
    }
    return out;
  }
};

std::string summary(std::vector<double> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  const auto at = [&](double p) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
  };
  return fmt::format("{} steps: p50 {:.3f} ms, p99 {:.3f} ms, max {:.3f} ms", v.size(), at(0.5), at(0.99), v.back());
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  const options o = parse(argc, argv);
  benchWorld w;
  tickingZone z(w, o.npcs, o.spread);
  const auto plain = z.run(o.steps, false);
  const auto ticking = z.run(o.steps, true);
  z.cure();
  std::vector<double> all = ticking.ticking;
  all.insert(all.end(), ticking.expiring.begin(), ticking.expiring.end());
  all.insert(all.end(), ticking.idle.begin(), ticking.idle.end());
  std::sort(all.begin(), all.end());
  const double p99 = all[std::min(all.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(all.size())))];
  fmt::print("{} NPCs with periodic damage ({}), {} nano steps, {} ticks applied\n", o.npcs,
             o.spread ? "ticks spread over the interval" : "all due in the same step", o.steps, ticking.ticks);
  fmt::print("advanceNanos, every step: {}\n", summary(all));
  fmt::print("  steps with ticks: {}\n", summary(ticking.ticking));
  fmt::print("  steps that end run-out effects: {}\n", summary(ticking.expiring));
  fmt::print("  other steps: {}\n", summary(ticking.idle));
  fmt::print("advanceNanos without effects (same NPCs): {}\n", summary(plain.idle));
  fmt::print("p99 of every step against the 250 ms step budget: {:.2f} %\n", p99 / 250 * 100);
  return 0;
}
