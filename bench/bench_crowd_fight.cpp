// A crowd that fights, in one zone driven directly on a manual clock (no zone
// thread, fake clients whose queues are drained after every tick, as a
// writer would): N players on an outdoor field with terrain, each fighting a
// beast a metre away; M - N more NPCs roaming; a share of the players walks
// (a new heading every 200 ms) and a share casts a hostile nano at its beast
// every 10 s (each cast commits through a real database writer, as in play).
//
// The zone's own steps run in the zone loop's order on the 60 Hz clock: the
// zone crossings every 6th tick (100 ms), the 250 ms action step in parts, one
// per tick (each character, fight and client in the part of its id, the steps
// serving the whole zone with part 0), as a crowded zone's loop runs it, or
// with --whole all ten steps every 15th tick; the player movement step every
// tick (after the movement messages of that tick). Printed per named step:
// p50, p99 and maximum over the runs measured; the action step's share of one
// tick; the 250 ms step as a whole (in parts: the sum of its 15 parts); the
// zone time per 60 Hz tick (everything the zone ran in that tick).
//
// The bare baseline, in the same run at every action step: one pass over the
// same (player, NPC within 200 m) pairs that only counts them, walking the
// zone's NPC cells directly: the floor of any pair walk. The ratio of the
// 250 ms step to it is printed beside.
//
//   bench_crowd_fight [--players 1000] [--npcs 2000] [--field 400] [--seconds 30]
//                     [--walking 0.2] [--casting 0.05] [--one-cell] [--fight-spread 0] [--whole]
// --one-cell puts everybody in an 80 m square (all within 120 m of each
// other: every client sees every player and NPC). --fight-spread S starts
// the players' attacks one after another over S seconds, as a crowd whose
// players pick their targets at different moments does; with 0 (the
// default) all start in one tick, so that every swing falls in the same
// 250 ms step from then on: the worst case.
#include "combat/fights.hpp"
#include "combat/handlers.hpp"
#include "geometry/outdoor_playfields.hpp"
#include "geometry/scene_geometry.hpp"
#include "geometry/terrain.hpp"
#include "geometry_writer.hpp"
#include "gamedata/load.hpp"
#include "items/inventory.hpp"
#include "movement/movement_handlers.hpp"
#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "protocol/message_types.hpp"
#include "simulation/zone_steps.hpp"
#include "world/character_record.hpp"
#include "world/character_stats.hpp"
#include "world/combat_outbox.hpp"
#include "world/npc_restore.hpp"
#include "world/npc_state.hpp"
#include "world/state.hpp"

#include "../tests/support/ready_client.hpp"
#include "bench_world.hpp"
#include "null_conn.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

namespace qv {
namespace {

using steady = std::chrono::steady_clock;
constexpr auto tickPeriod = std::chrono::nanoseconds(16'666'666);
constexpr double tickBudgetMs = 1000.0 / 60;
constexpr int ticksPerCrossing = 6;  // 100 ms
constexpr int ticksPerAction = 15;   // 250 ms
constexpr int ticksPerWalk = 12;     // 200 ms
constexpr int secondsPerCast = 10;
constexpr std::uint32_t field = 100;
constexpr std::uint32_t beastSpecies = 31004;
constexpr std::uint32_t roamerSpecies = 31001;
constexpr std::uint32_t collisionModel = 5001;
constexpr std::uint32_t firstNPC = 1'000'000;
constexpr std::uint32_t castProgram = 310001;  // a direct hit of 30-50

struct options {
  int players = 1000;
  int npcs = 2000;
  int field = 400;
  int seconds = 30;
  double walking = 0.2;
  double casting = 0.05;
  bool oneCell = false;
  bool whole = false;      // the action step whole every 15th tick, not in parts
  double fightSpread = 0;  // seconds over which the attacks start
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--one-cell") {
      o.oneCell = true;
      continue;
    }
    if (key == "--whole") {
      o.whole = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char* v = argv[++i];
    if (key == "--players") o.players = std::atoi(v);
    else if (key == "--npcs") o.npcs = std::atoi(v);
    else if (key == "--field") o.field = std::atoi(v);
    else if (key == "--seconds") o.seconds = std::atoi(v);
    else if (key == "--walking") o.walking = std::atof(v);
    else if (key == "--casting") o.casting = std::atof(v);
    else if (key == "--fight-spread") o.fightSpread = std::max(0.0, std::min(std::atof(v), 8.0));
  }
  o.field = std::clamp(o.field / 4 * 4, 160, 4000);
  o.npcs = std::max(o.npcs, o.players);
  return o;
}

void must(const error& err, const char* what) {
  if (err) {
    fmt::print(stderr, "{}: {}\n", what, err.message());
    std::exit(1);
  }
}

// An outdoor playfield of `span` × `span` metres (cells of 4 m) with rolling
// terrain, so that every walk is resolved against the ground.
std::shared_ptr<sceneGeometry> fieldGeometry(int span) {
  const auto cells = static_cast<std::uint16_t>(span / 4);
  std::vector<tools::resourceRecord> records;
  records.push_back({resourcePlayfield, field, 1, tools::playfieldRecord(field, "field", field, 10, cells, {})});
  records.push_back({resourceTilemap, field, 1, tools::outdoorTilemap(cells, cells, 4)});
  records.push_back({resourceCollisionModel, collisionModel, 1, tools::modelRecord(9, 9)});
  const tools::resourceFiles files = tools::resourceDatabase(records);
  auto db = readGameDatabase(embeddedFS::fromFiles(
      {{std::string(gameDatabaseIndexPath), files.index}, {std::string(gameDatabaseDataPath), files.data}}));
  must(db ? error{} : db.error(), "resource database");
  auto fields = outdoorPlayfields(*db);
  must(fields ? error{} : fields.error(), "outdoor playfields");
  auto geometry = std::make_shared<sceneGeometry>(std::move(*db), std::move(*fields));
  auto heights = parseTerrain(tools::terrainFile({tools::squareTerrain(field, cells, 4, 0.2f, [](int i, int j) {
    return static_cast<std::uint8_t>(50 + 20 * std::sin(i / 9.0) * std::cos(j / 7.0));
  })}));
  must(heights ? error{} : heights.error(), "terrain");
  geometry->terrain = std::make_shared<const terrainMap>(std::move(*heights));
  return geometry;
}

std::vector<std::uint8_t> walkMessage(const character& c, float yaw) {
  std::vector<std::uint8_t> m(56);
  putU32(m, 0, 0x54111123);
  putU32(m, 4, characterIdentity);
  putU32(m, 8, c.id);
  putU32(m, 12, 1);
  putU32(m, 16, 1);
  const std::array<float, 7> f{c.position[0], c.position[1], c.position[2], 0, std::sin(yaw / 2), 0, std::cos(yaw / 2)};
  for (std::size_t i = 0; i < f.size(); ++i) putU32(m, 20 + 4 * i, std::bit_cast<std::uint32_t>(f[i]));
  return m;
}

std::vector<std::uint8_t> castMessage(std::uint32_t caster, std::uint32_t target) {
  std::vector<std::uint8_t> m(36);
  const std::uint32_t words[] = {
      characterActionMessage, characterIdentity, caster, 0, 19, characterIdentity, target, 53019, castProgram};
  for (std::size_t i = 0; i < std::size(words); ++i) putU32(m, 4 * i, words[i]);
  return m;
}

double threadCPUMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct figures {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  double at(double q) const {
    if (ms.empty()) return 0;
    std::vector<double> v = ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size())))];
  }
};

std::string loadAverage() {
  double load[3]{};
  if (::getloadavg(load, 3) != 3) return "?";
  return fmt::format("{:.2f} {:.2f} {:.2f}", load[0], load[1], load[2]);
}

struct crowd {
  options o;
  benchWorld db;
  manualClock clk;
  gameContent content;
  Monster beast, roamer;
  std::unique_ptr<server> zone;
  std::shared_ptr<nullConn> conn = std::make_shared<nullConn>();
  std::vector<std::uint32_t> walkers, casters;
  std::mt19937 rng{7};

  explicit crowd(const options& opts) : o(opts) {
    auto tree = embeddedFS::fromDirectory(QV_GAMEDATA_DIR);
    if (!tree || loadGameContent(*tree, content)) must(errorf("the game content did not load"), "content");
    beast.MonsterData = beastSpecies;
    beast.DeathAnimations = {704};
    beast.Stats[12] = collisionModel;
    roamer.MonsterData = roamerSpecies;
    roamer.Stats[12] = collisionModel;
    content.MonstersByData[beastSpecies] = &beast;
    content.MonstersByData[roamerSpecies] = &roamer;
    auto stats = std::make_shared<statContent>();
    stats->breedBase[1] = {6, 6, 6, 6, 6, 6};
    stats->records = &content;
    worldServices services;
    services.clock = &clk;
    services.statTables = stats;
    services.content = &content;
    services.databaseWriter = db.writer;
    services.random = std::make_shared<randomSource>(7);
    services.geometry = fieldGeometry(o.field);
    zone = newZone(services, 0, wallTime{}, 0, wallTime{});
    populate();
  }

  float ground(float x, float z) const {
    const terrain& t = zone->geometry->terrain->at(field);
    return t.elevation(x, z).value_or(10.0f);
  }

  vec3 somewhere() {
    const float lo = o.oneCell ? 40.0f : 5.0f;
    const float hi = o.oneCell ? 120.0f : float(o.field) - 5;
    std::uniform_real_distribution<float> at(lo, hi);
    const float x = at(rng), z = at(rng);
    return {x, ground(x, z) + 0.01f, z};
  }

  void populate() {
    auto tx = db.world.db->begin();
    must(tx ? error{} : tx.error(), "begin");
    for (int i = 0; i < o.players; ++i) {
      const auto id = static_cast<std::uint32_t>(i + 1);
      must(tx->exec("INSERT INTO characters (id, name, nano) VALUES (?, ?, ?)", id, fmt::format("Fighter{}", id),
                    1'000'000),
           "character");
      const vec3 at = somewhere();
      auto p = std::make_shared<character>();
      p->id = id;
      p->playfield = field;
      p->position = at;
      p->rotation = {0, 0, 0, 1};
      p->appearance = (1 << 4) | (2 << 7);
      p->level = 1;
      p->health = 1'000'000'000;
      p->nano = 1'000'000;
      p->stats.Speed.RunSpeed = 200;
      p->inventory = box<playerInventory>::of();
      p->inventory->LearnedNanos = {castProgram};
      p->savedProfile = profile(*zone->statTables, *p);
      p->savedVitals.Nano = p->nano;
      p->geometry = zone->geometry;
      zone->characters[id] = p;
      auto client = readyClient(id, conn, true);
      client->output->attachWriter();
      zone->clients[id] = client;
      attachViewer(zone->viewers, *client);  // as the join does
      addNPC(*zone, npc(firstNPC + id, {at[0] + 1, ground(at[0] + 1, at[2]) + 0.01f, at[2]}, beastSpecies, false));
      if (double(walkers.size()) < o.walking * o.players) walkers.push_back(id);
      else if (double(casters.size()) < o.casting * o.players) casters.push_back(id);
    }
    must(tx->commit(), "commit");
    for (int i = o.players; i < o.npcs; ++i)
      addNPC(*zone, npc(firstNPC + std::uint32_t(i + 1), somewhere(), roamerSpecies, true));
  }

  std::shared_ptr<character> npc(std::uint32_t id, vec3 at, std::uint32_t species, bool roaming) {
    auto n = std::make_shared<character>();
    n->id = id;
    n->npc = true;
    n->playfield = field;
    n->position = at;
    n->rotation = {0, 0, 0, 1};
    n->appearance = 6 << 4;
    n->monsterData = species;
    n->level = 1;
    n->health = roaming ? 30 : 1'000'000'000;
    if (roaming) n->motion = box<npcMotion>::of(npcMotion{.roaming = true, .home = at});
    else n->npcDefinitionID = "950/bench";
    return n;
  }

  // Players `from` to `to` - 1 (by index) attack their beasts (which they now see).
  void startFights(int from, int to) {
    if (from >= to) return;
    combatOutbox outbox;
    for (int i = from; i < to; ++i) {
      const auto id = static_cast<std::uint32_t>(i + 1);
      startAttack(*zone, *zone->characters.at(id), *zone->characters.at(firstNPC + id), clk.wallNow(), outbox);
    }
    sendCombatUpdates(*zone, outbox);
  }

  void drain() {
    std::vector<std::uint8_t> batch;
    for (auto& [id, client] : zone->clients) {
      while (client->output->takeBatch(batch) == clientOutput::next::batch) {
      }
    }
  }

  // The floor: every (ready player, NPC within 200 m) pair visited once and counted.
  std::size_t pairWalk() const {
    std::size_t pairs = 0;
    for (const auto& [id, client] : zone->clients) {
      if (!client->ready || client->loading) continue;
      auto found = zone->characters.find(id);
      if (found == zone->characters.end()) continue;
      const character& p = *found->second;
      const npcCell centre = npcCellOf(p.playfield, p.position);
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          auto cell = zone->npcCells.find(npcCell{centre.playfield, centre.x + dx, centre.z + dz});
          if (cell == zone->npcCells.end()) continue;
          for (const auto& [npcID, n] : cell->second) {
            const float x = n->position[0] - p.position[0], z = n->position[2] - p.position[2];
            pairs += x * x + z * z <= 40000.0f;
          }
        }
      }
    }
    return pairs;
  }
};

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  const options o = parse(argc, argv);
  crowd c(o);
  const zoneSteps steps = gameZoneSteps();
  struct named {
    const char* name;
    zoneSteps::partTick step;
    bool zoneWide;  // serves the whole zone: runs with part 0 only
    figures ms;
  };
  const auto wholeZone = [](const zoneSteps::tick& t) {
    return [t](server& zone, wallTime now, actionSlice) { t(zone, now); };
  };
  std::vector<named> action = {{"refreshPlayerInterest", wholeZone(steps.refreshPlayerInterest), true, {}},
                               {"advanceMissions", wholeZone(steps.advanceMissions), true, {}},
                               {"advanceCorpseExpiry", wholeZone(steps.advanceCorpseExpiry), true, {}},
                               {"advanceNPCRespawns", steps.advanceNPCRespawns, true, {}},
                               {"advanceNPCs", steps.advanceNPCs, false, {}},
                               {"advanceEquipment", steps.advanceEquipment, false, {}},
                               {"advanceItemEffects", steps.advanceItemEffects, false, {}},
                               {"advanceNanos", steps.advanceNanos, false, {}},
                               {"advanceCombat", steps.advanceCombat, false, {}},
                               {"advanceRegeneration", steps.advanceRegeneration, false, {}}};
  figures movement, crossings, messages, actionStep, actionCPU, actionPart, perTick, pairWalk;
  double periodMs = 0, periodCPU = 0;  // the parts of the period under way
  double pairs = 0;
  std::uniform_real_distribution<float> heading(0, 6.2831853f);
  const auto elapsed = [](steady::time_point since) {
    return std::chrono::duration<double, std::milli>(steady::now() - since).count();
  };

  // Two warm-up seconds bring every client its view; then the fights start
  // (all at once, or spread over up to eight seconds), and the rest of ten
  // seconds spreads the roamers' first walks (as a woken population does)
  // before anything is measured.
  const int warmTicks = 10 * 60, fightTick = 2 * 60;
  const int spreadTicks = static_cast<int>(o.fightSpread * 60);
  int started = 0;  // players whose attack has started
  const int ticks = warmTicks + o.seconds * 60;
  for (int t = 0; t < ticks; ++t) {
    c.clk.advance(tickPeriod);
    const wallTime now = c.clk.wallNow();
    const bool measured = t >= warmTicks;
    // For a profiler attached to the steady state only (perf record -p).
    if (t == warmTicks) std::fprintf(stderr, "measuring from now on (pid %d)\n", static_cast<int>(getpid()));
    if (t >= fightTick && started < o.players) {
      const int due = t >= fightTick + spreadTicks
                          ? o.players
                          : static_cast<int>(std::int64_t{o.players} * (t - fightTick + 1) / (spreadTicks + 1));
      c.startFights(started, due);
      started = std::max(started, due);
    }
    double tickMs = 0;

    if (t % ticksPerCrossing == 0) {
      const auto start = steady::now();
      steps.advanceZoneCrossings(*c.zone, now);
      const double ms = elapsed(start);
      tickMs += ms;
      if (measured) crossings.add(ms);
    }
    if (t % ticksPerAction == 0 && measured) {
      const auto start = steady::now();
      const std::size_t n = c.pairWalk();
      pairWalk.add(elapsed(start));
      pairs += double(n);
    }
    if (!o.whole || t % ticksPerAction == 0) {
      const std::uint32_t part = static_cast<std::uint32_t>(t % ticksPerAction);
      const actionSlice slice{o.whole ? actionSlice::whole : 1u << part};
      const auto start = steady::now();
      const double cpu = threadCPUMs();
      for (auto& s : action) {
        if (s.zoneWide && !slice.zoneWide()) continue;
        const auto stepStart = steady::now();
        s.step(*c.zone, now, slice);
        if (measured) s.ms.add(elapsed(stepStart));
      }
      const double ms = elapsed(start);
      tickMs += ms;
      periodMs += ms;
      periodCPU += threadCPUMs() - cpu;
      if (measured) actionPart.add(ms);
      if (o.whole || part + 1 == ticksPerAction) {
        if (measured) {
          actionStep.add(periodMs);
          actionCPU.add(periodCPU);
        }
        periodMs = periodCPU = 0;
      }
    }
    {
      const auto start = steady::now();
      for (std::size_t k = static_cast<std::size_t>(t % ticksPerWalk); k < c.walkers.size(); k += ticksPerWalk) {
        const auto& who = *c.zone->characters.at(c.walkers[k]);
        must(handleMovement(*c.zone, c.zone->clients.at(who.id), walkMessage(who, heading(c.rng))), "movement");
      }
      const int castTicks = secondsPerCast * 60;
      if (t > fightTick) {
        for (std::size_t k = static_cast<std::size_t>(t % castTicks); k < c.casters.size(); k += castTicks) {
          const std::uint32_t id = c.casters[k];
          // A refused cast (still recharging, out of nano) is part of play.
          (void)handleNanoCast(*c.zone, c.zone->clients.at(id), castMessage(id, firstNPC + id));
        }
      }
      const double handled = elapsed(start);
      const auto step = steady::now();
      steps.advancePlayerMovement(*c.zone, now);
      const double ms = elapsed(step);
      tickMs += handled + ms;
      if (measured) {
        messages.add(handled);
        movement.add(ms);
      }
    }
    if (measured) perTick.add(tickMs);
    c.drain();
  }

  std::size_t fighting = c.zone->fighting.size(), shown = 0, simulated = c.zone->simulatedNPCs.size();
  for (const auto& [id, client] : c.zone->clients) shown += client->npcs.size();
  const double steps250 = double(actionStep.ms.size());
  fmt::print(
      "crowd fight: {} players ({} walking, {} casting), {} NPCs ({} fighting, {} roaming), field {} m{}, {} s "
      "measured ({} action steps{}, {} ticks); attacks started {}\n",
      o.players, c.walkers.size(), c.casters.size(), o.npcs, o.players, o.npcs - o.players, o.field,
      o.oneCell ? " (all in one 80 m square)" : "", o.seconds, actionStep.ms.size(),
      o.whole ? ", whole" : ", in 15 parts", perTick.ms.size(),
      o.fightSpread > 0 ? fmt::format("over {:.1f} s", o.fightSpread) : std::string("in one tick"));
  fmt::print("at the end: {} fighters in the fighting table, {} NPCs simulated, {} NPCs shown over all clients\n",
             fighting, simulated, shown);
  fmt::print("{:<24} {:>10} {:>10} {:>10}  (ms)\n", "step", "p50", "p99", "max");
  const auto row = [](const char* name, const figures& f) {
    fmt::print("{:<24} {:>10.3f} {:>10.3f} {:>10.3f}\n", name, f.at(0.5), f.at(0.99), f.at(1.0));
  };
  for (const auto& s : action) row(s.name, s.ms);
  row("action step per tick", actionPart);
  row("250 ms step (wall)", actionStep);
  row("250 ms step (CPU)", actionCPU);
  row("zone crossings", crossings);
  row("movement messages", messages);
  row("advancePlayerMovement", movement);
  row("zone time per tick", perTick);
  row("bare pair walk", pairWalk);
  fmt::print("pairs within 200 m per step: {:.0f}\n", steps250 > 0 ? pairs / steps250 : 0);
  fmt::print(
      "ratio 250 ms step / bare pair walk: p50 {:.1f}, p99 {:.1f}; action step per tick p99 / 16.7 ms budget: "
      "{:.2f}; zone time per tick p99 / 16.7 ms: {:.2f}\n",
      actionStep.at(0.5) / std::max(pairWalk.at(0.5), 1e-6), actionStep.at(0.99) / std::max(pairWalk.at(0.99), 1e-6),
      actionPart.at(0.99) / tickBudgetMs, perTick.at(0.99) / tickBudgetMs);
  fmt::print("load average {}\n", loadAverage());
  return 0;
}
