// Start-up of the real executable over a large stored world: the time from
// the process start to the listening line with a generated database (10,000
// players, 100,000 items, 20,000 stored NPCs by default) and with a fresh
// one, beside the time of the same reads made by bare SQLite statements on
// the same file in the same run (the start-up read's taken in turn with the
// two starts).
//
//   bench_startup [--players 10000] [--items 100000] [--npcs 20000] [--runs 5] [--expiring 0] [--mover]
//                 [--window 0]
//
// With --expiring N, N visitors absent for 31 days of the world's running
// time (five items carried and one banked, buddies both ways, three chat
// lines each) are added after the first start: the next start's world gives
// them back once it listens; its time to the listening line, the time until
// the last batch was given back and the longest park of the zones for one
// batch are shown on their own, with the ids given back a second, the
// park's median and the server's peak memory. With --window S the expiry is
// watched for S seconds from the listening line at most (a large world's
// rate, without waiting for the end), and the later starts are skipped.
//
// With --mover, what a player sees during that expiry: two characters with a
// password, stored beside each other in the proving field, log in and join
// over the world port once the server listens; the mover sends a movement
// 10 times a second and the watcher notes when each relay of it arrives.
// Over the expiry (the listening line to the last batch given back): the
// longest time without a relay, the gaps over 0.3 s with their share of the
// expiry, and the expiry's wall time.
//
// The executable is QV_SERVER_BINARY (the build's server by default). The
// server listens on HTTPS port 8443 as always; the bench runs its servers in a
// network of its own where the kernel allows one.
#include "relay_gaps.hpp"
#include "world_generator.hpp"

#include "assets/embedded_fs.hpp"
#include "database/database.hpp"
#include "database/password_hasher.hpp"
#include "database/player_write.hpp"
#include "database/world_reads.hpp"
#include "gamedata/load.hpp"
#include "protocol/message_types.hpp"
#include "session/synthetic_player.hpp"
#include "stats/stats.hpp"
#include "support/game_client.hpp"
#include "support/private_network.hpp"
#include "support/server_process.hpp"
#include "world/character_record.hpp"

#include <fmt/core.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct settings {
  generatedWorldSize size;
  int runs = 5;
  std::uint32_t expiring = 0;
  bool mover = false;
  std::uint32_t window = 0;  // s; 0: until every expiring id is given back
};

double ms(steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Process start to the listening line, polled every millisecond; then an orderly stop.
double startToListening(const fs::path& run) {
  const auto start = steady::now();
  testing::serverProcess server(run, testing::serverPorts::pick().args());
  const auto deadline = start + 120s;
  for (;;) {
    if (server.output().find("Listening on all interfaces") != std::string::npos) break;
    if (steady::now() > deadline || server.wait(0ms))
      throw std::runtime_error("no listening line:\n" + server.output());
    std::this_thread::sleep_for(1ms);
  }
  const double elapsed = ms(steady::now() - start);
  server.sendSignal(SIGTERM);
  const auto ended = server.wait(60s);
  if (!ended || !ended->status || *ended->status != 0) throw std::runtime_error("stop failed:\n" + server.output());
  return elapsed;
}

// ---------------------------------------------------------------------------
// A player's view of the expiry: one character moves, another watches.

const std::string watchPassword = "watching-the-expiry";
constexpr std::uint32_t watchPlayfield = 950;  // the proving field
constexpr auto moveEvery = 100ms;

struct watchPair {
  std::uint32_t mover = 0, watcher = 0;
};

std::string watchName(std::uint32_t id) { return fmt::format("Watch Pair {}", id); }

// Stores the two characters after the last one, two metres apart at the
// proving field's arrival point; with a password, so they never expire.
result<watchPair> addWatchPair(database& db) {
  auto made = newPasswordSalt();
  if (!made) return fail(made.error());
  const blob salt = *made;
  auto key = derivePasswordKey(watchPassword, salt);
  if (!key) return fail(key.error());
  const blob hash(key->begin(), key->end());
  auto tx = db.begin();
  if (!tx) return fail(tx.error());
  auto last = tx->queryValue<std::int64_t>("SELECT last_character_id FROM world WHERE id = 1");
  if (!last) return fail(last.error());
  const auto first = static_cast<std::uint32_t>(last->value_or(0) + 1);
  const watchPair pair{first, first + 1};
  const vec3 spawn = gameData().Playfields.at(watchPlayfield).Spawn;
  for (std::uint32_t id : {pair.mover, pair.watcher}) {
    character c = newPlayerCharacter(gameStatContent(), id);
    c.name = watchName(id);
    c.playfield = watchPlayfield;
    c.position = {spawn[0] + static_cast<float>(id - first) * 2.0f, spawn[1], spawn[2]};
    if (error err = insertNewPlayer(*tx, id, record(gameStatContent(), c), salt, hash)) return fail(err);
  }
  if (error err = tx->exec("UPDATE world SET last_character_id = ? WHERE id = 1", pair.watcher)) return fail(err);
  if (error err = tx->commit()) return fail(err);
  return pair;
}

// A game message of the classic layout from character `id`.
testing::packetBytes gameFrame(std::uint32_t type, std::uint32_t id, const std::string& body) {
  using testing::be32;
  return testing::worldFrame(10, be32(0) + be32(type) + be32(50000) + be32(id) + be32(0) + body);
}

bool isGame(const testing::packetBytes& p, std::uint32_t type, std::uint32_t about) {
  return p.size() >= 32 && testing::getBE16(p, 2) == 10 && testing::getBE32(p, 20) == type &&
         testing::getBE32(p, 28) == about;
}

// Logs `id` in from `source` (the world join is admitted by address), joins
// from there, reads the first picture up to the game time and says it is
// ready.
testing::gameClient enter(const testing::serverPorts& ports, std::uint32_t id, const std::string& source) {
  using testing::be32;
  const auto must = [id](bool ok, const char* step) {
    if (!ok) throw std::runtime_error(fmt::format("{}: {}", watchName(id), step));
  };
  {
    testing::gameClient login = testing::mustConnect(ports.login, source);
    must(!login.send(testing::loginRequest(0x22)), "seed request");
    auto seeded = login.readPacket(60s);
    must(seeded && !seeded->empty(), "seed reply");
    must(!login.send(testing::loginRequest(0x25, testing::credentials(watchName(id), watchPassword))), "list");
    auto list = login.readPacket(60s);
    must(list && !list->empty(), "list reply");
    must(!login.send(testing::loginRequest(0x0F, be32(id))), "selection");
    auto selected = login.readPacket(60s);
    must(selected && selected->size() >= 20 && testing::getBE32(*selected, 16) == 0x17, "selection reply");
  }
  testing::gameClient world = testing::mustConnect(ports.world, source);
  must(!world.send(testing::worldFrame(1, be32(0x1B) + be32(id))), "join");
  for (;;) {
    auto p = world.readPacket(60s);
    must(p && !p->empty(), "first picture");
    if (isGame(*p, gameTimeMessage, id)) break;
  }
  must(!world.send(gameFrame(characterReadyMessage, id, "")), "ready");
  return world;
}

// What the watcher saw: when each relay of the mover's movement arrived.
struct relayLog {
  std::mutex mu;
  std::vector<steady::time_point> arrivals;
  steady::time_point ready{};  // both in the world
  std::string failure;
};

// Runs until `stop`: the mover steps back and forth every 100 ms, the
// watcher notes each relay of it; both read everything sent to them, so
// neither falls behind the server's output queue.
void watchMovement(std::stop_token stop, const testing::serverPorts& ports, watchPair pair, relayLog& log) {
  try {
    testing::gameClient mover = enter(ports, pair.mover, "127.3.0.1");
    testing::gameClient watcher = enter(ports, pair.watcher, "127.3.0.2");
    {
      std::lock_guard lock(log.mu);
      log.ready = steady::now();
    }
    std::jthread reader([&](std::stop_token st) {
      while (!st.stop_requested()) {
        auto p = watcher.readPacket(100ms);
        if (!p) continue;  // nothing within the wait
        if (p->empty()) return;
        if (isGame(*p, movementMessage, pair.mover)) {
          std::lock_guard lock(log.mu);
          log.arrivals.push_back(steady::now());
        }
      }
    });
    const auto f32 = [](float v) { return testing::be32(std::bit_cast<std::uint32_t>(v)); };
    const vec3 spawn = gameData().Playfields.at(watchPlayfield).Spawn;
    auto next = steady::now();
    for (unsigned n = 0; !stop.stop_requested(); ++n) {
      const float x = spawn[0] + static_cast<float>(n % 2);
      const std::string body =
          testing::be32(1) + f32(x) + f32(spawn[1]) + f32(spawn[2]) + f32(0) + f32(0) + f32(0) + f32(1) + f32(0);
      if (error err = mover.send(gameFrame(movementMessage, pair.mover, body)))
        throw std::runtime_error("movement: " + err.message());
      next += moveEvery;
      // The mover's own stream is drained while it waits for its next step.
      while (steady::now() < next) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - steady::now());
        auto p = mover.readPacket(std::max(left, 1ms));
        if (p && p->empty()) throw std::runtime_error("the server ended the mover's stream");
      }
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(log.mu);
    log.failure = e.what();
  }
}

struct expiringStart {
  double listening = 0;       // ms from the process start
  double expired = 0;         // ms from the process start to the last batch's line
  long longestPark = 0;       // ms the zones were parked for one batch, the longest
  std::vector<double> parks;  // ms, each batch's
  std::size_t batches = 0;
  std::size_t given = 0;
  long peakKiB = 0;  // the server's peak resident memory
  steady::time_point listened{}, ended{};
};

// The peak resident memory of process `pid` (VmHWM), in KiB; 0 when unknown.
long peakResidentKiB(int pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (!f) return 0;
  char line[256];
  long kib = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  std::fclose(f);
  return kib;
}

// Process start to the listening line, then on until the batches' lines
// count `expiring` ids given back; then an orderly stop.
// With `pair`, the two watch the movement from the listening line on.
// With `window` (s), it stops that long after the listening line at most.
expiringStart startAndExpire(const fs::path& run, std::uint32_t expiring, std::uint32_t window,
                             const watchPair* pair = nullptr, relayLog* log = nullptr) {
  const auto start = steady::now();
  const testing::serverPorts ports = testing::serverPorts::pick();
  testing::serverProcess server(run, ports.args());
  std::jthread watching;
  const auto deadline = start + 1200s;
  expiringStart out;
  constexpr std::string_view line = "Gave back the ids of ";
  constexpr std::string_view parked = "zones parked ";
  std::size_t scanned = 0, given = 0;
  const auto windowEnded = [&] {
    return window > 0 && out.listening > 0 && steady::now() - out.listened >= std::chrono::seconds(window);
  };
  for (;;) {
    const std::string text = server.output();
    if (out.listening == 0 && text.find("Listening on all interfaces") != std::string::npos) {
      out.listened = steady::now();
      out.listening = ms(out.listened - start);
      if (pair) watching = std::jthread(watchMovement, std::cref(ports), *pair, std::ref(*log));
    }
    for (std::size_t at = text.find(line, scanned); at != std::string::npos; at = text.find(line, scanned)) {
      const std::size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      given += std::strtoul(text.c_str() + at + line.size(), nullptr, 10);
      if (const std::size_t p = text.find(parked, at); p != std::string::npos && p < end) {
        const long park = std::strtol(text.c_str() + p + parked.size(), nullptr, 10);
        out.longestPark = std::max(out.longestPark, park);
        out.parks.push_back(static_cast<double>(park));
      }
      ++out.batches;
      scanned = end;
    }
    if ((out.listening > 0 && given >= expiring) || windowEnded()) break;
    if (steady::now() > deadline || server.wait(0ms))
      throw std::runtime_error("the expiry did not finish:\n" + server.output());
    std::this_thread::sleep_for(1ms);
  }
  out.ended = steady::now();
  out.expired = ms(out.ended - start);
  out.given = given;
  out.peakKiB = peakResidentKiB(server.pid());
  if (watching.joinable()) {
    watching.request_stop();
    watching.join();
  }
  server.sendSignal(SIGTERM);
  const auto ended = server.wait(60s);
  if (!ended || !ended->status || *ended->status != 0) throw std::runtime_error("stop failed:\n" + server.output());
  return out;
}

// Runs `sql` to its end on a bare connection, touching every column of every
// row as its stored type; answers the rows read.
long readAll(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  long rows = 0;
  volatile std::int64_t sink = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++rows;
    for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
          sink = sink + sqlite3_column_int64(st, i);
          break;
        case SQLITE_FLOAT:
          sink = sink + static_cast<std::int64_t>(sqlite3_column_double(st, i));
          break;
        case SQLITE_TEXT:
          sink = sink + sqlite3_column_bytes(st, i) + (sqlite3_column_text(st, i) ? 1 : 0);
          break;
        case SQLITE_BLOB:
          sink = sink + sqlite3_column_bytes(st, i) + (sqlite3_column_blob(st, i) ? 1 : 0);
          break;
        default:
          break;
      }
    }
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
  return rows;
}

struct readSet {
  std::string name;
  std::vector<std::string> statements;
};

// The statements of the start-up read (the item load's among them), and
// those of the read made when a zone wakes (its stored NPCs).
std::vector<readSet> reads() {
  // The texts the server runs, so that both sides read the same.
  const std::string& players = playerLoadQuery();
  std::string npcs = npcRestoreQuery();
  npcs.replace(npcs.rfind('?'), 1, "705");
  return {
      {"start-up read (clock, missions, players, nanos, locks, teams, items and their places)",
       {"SELECT last_item_id, last_character_id, last_npc_id, game_seconds, clock_started FROM world WHERE id=1",
        "SELECT id, owner_id, booth_id, seed, difficulty, dimension_0, dimension_1, dimension_2, dimension_3, "
        "dimension_4, dimension_5, originator, description, playfield, entrance, position_x, position_y, position_z, "
        "objective_item, credits, reward_item, reward_quality, expires_at, world_id, layout, objective_id, completed "
        "FROM missions ORDER BY id",
        "SELECT id,mission_id,passage,template FROM mission_doors ORDER BY id", players,
        "SELECT character_id, program_id, caster_id, remaining_ns, ticks_left, next_tick_ns, EXISTS(SELECT 1 FROM "
        "players WHERE id=caster_id) FROM active_nanos WHERE character_id IN (SELECT id FROM players) ORDER BY "
        "character_id, program_id",
        "SELECT last_item_id FROM world WHERE id=1", "SELECT resource_id FROM resource_depletions",
        "SELECT id, type, template, quality, count, ammo FROM items",
        "SELECT id, credits, map_options, map_area_1, map_area_2, clan_tokens, syndicate_tokens FROM players",
        "SELECT player_id, nano_id FROM learned_nanos ORDER BY player_id, nano_id",
        "SELECT item_id, player_id, bank_player_id, backpack_id, corpse_id, mission_id, resource_id, position_x, "
        "position_y, position_z, slot, reclaim_at, EXISTS(SELECT 1 FROM npcs WHERE id=corpse_id AND has_corpse) "
        "FROM item_locations",
        "SELECT player_id, skill, locked_until FROM skill_locks",
        "SELECT teams.id, revision, leader_id, loot_order, player_id FROM teams JOIN team_members ON "
        "team_id=teams.id ORDER BY teams.id, position"}},
      {"stored NPCs of the playfield (read when its zone wakes)", {npcs}},
  };
}

double bareRead(const fs::path& file, const readSet& set, long& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    throw std::runtime_error("open " + file.string());
  const auto start = steady::now();
  rows = 0;
  for (const auto& sql : set.statements) rows += readAll(db, sql);
  const double elapsed = ms(steady::now() - start);
  sqlite3_close(db);
  return elapsed;
}

void run(const settings& s) {
  if (const char* b = std::getenv("QV_SERVER_BINARY"); !b || !*b) ::setenv("QV_SERVER_BINARY", QV_SERVER_BUILT, 1);
  if (error err = loadGameData(embeddedFiles().sub("gamedata"))) throw std::runtime_error(err.message());
  testing::tempDir dir;
  const fs::path full = dir.path() / "full";
  const fs::path empty = dir.path() / "empty";
  // Opens the full world's database, lets `change` write to it and closes it.
  const auto changeFullWorld = [&full](const auto& change) {
    worldDatabase world;
    openDatabaseOptions o;
    o.migrations = embeddedFiles().sub("migrations");
    o.dataDir = (full / "data").string();
    auto db = openDatabase(world, o);
    if (!db) throw std::runtime_error(db.error().message());
    if (error err = join({change(**db), closeDatabase(world)})) throw std::runtime_error(err.message());
  };
  {
    const auto start = steady::now();
    changeFullWorld([&s](database& db) { return generateWorld(db, gameData(), s.size); });
    fmt::print("generated {} players, {} items, {} stored NPCs in {:.0f} ms\n", s.size.players, s.size.items,
               s.size.npcs, ms(steady::now() - start));
  }
  // The first start of each directory also makes its certificate and logs.
  startToListening(full);
  startToListening(empty);
  if (s.expiring > 0) {
    watchPair pair;
    changeFullWorld([&](database& db) -> error {
      if (error err = addAbsentVisitors(db, gameData(), s.expiring)) return err;
      if (!s.mover) return {};
      auto added = addWatchPair(db);
      if (!added) return added.error();
      pair = *added;
      return {};
    });
    relayLog log;
    const expiringStart expiring = startAndExpire(full, s.expiring, s.window, s.mover ? &pair : nullptr, &log);
    const double seconds = (expiring.expired - expiring.listening) / 1000;
    fmt::print(
        "start to listening line with {} expiring visitors among {} stored characters: {:.1f} ms; {} given back "
        "{:.1f} ms after the process start ({:.1f} ids a second from the listening line), in {} batches, the zones "
        "parked p50 {:.0f} ms, at most {} ms for one; the server's peak memory {:.0f} MiB\n",
        s.expiring, s.expiring + s.size.players, expiring.listening, expiring.given, expiring.expired,
        seconds > 0 ? static_cast<double>(expiring.given) / seconds : 0.0, expiring.batches, median(expiring.parks),
        expiring.longestPark, static_cast<double>(expiring.peakKiB) / 1024);
    if (s.window == 0) fmt::print("the next start (none left): {:.1f} ms\n", startToListening(full));
    if (s.mover) {
      std::lock_guard lock(log.mu);
      if (!log.failure.empty()) fmt::print("the mover and watcher failed: {}\n", log.failure);
      const double wall = std::chrono::duration<double>(expiring.ended - expiring.listened).count();
      const relayGaps g = gapsOf(log.arrivals, expiring.listened, expiring.ended);
      const double joinedAfter =
          log.ready == steady::time_point{} ? -1 : std::chrono::duration<double>(log.ready - expiring.listened).count();
      fmt::print(
          "a mover's relays to a watcher during the expiry ({:.1f} s from the listening line to the last batch "
          "given back; both joined {:.1f} s after the listening line, {} relays of the movement sent every "
          "{} ms): longest gap {:.2f} s, {} gaps over {:.1f} s covering {:.1f} s ({:.1f} % of the expiry)\n",
          wall, joinedAfter, g.relays, moveEvery.count(), g.longest, g.over,
          std::chrono::duration<double>(noticedGap).count(), g.overTotal, wall > 0 ? 100 * g.overTotal / wall : 0.0);
    }
  }
  if (s.window > 0) return;
  const fs::path file = full / "data" / "world.sqlite";
  const std::vector<readSet> sets = reads();
  // The three measures of the start-up read alternate, so that a slow moment
  // of a shared machine falls on all of them alike rather than on one.
  std::vector<double> withWorld, withoutWorld, bare;
  long startRows = 0;
  for (int i = 0; i < s.runs; ++i) {
    withWorld.push_back(startToListening(full));
    withoutWorld.push_back(startToListening(empty));
    bare.push_back(bareRead(file, sets.front(), startRows));
  }
  const double share = median(withWorld) - median(withoutWorld);
  fmt::print(
      "start to listening line, median of {}: generated world {:.1f} ms ({:.1f}-{:.1f}), fresh world "
      "{:.1f} ms ({:.1f}-{:.1f}), difference {:.1f} ms\n",
      s.runs, median(withWorld), *std::min_element(withWorld.begin(), withWorld.end()),
      *std::max_element(withWorld.begin(), withWorld.end()), median(withoutWorld),
      *std::min_element(withoutWorld.begin(), withoutWorld.end()),
      *std::max_element(withoutWorld.begin(), withoutWorld.end()), share);
  fmt::print(
      "bare SQLite, {}: {} rows in {:.1f} ms ({:.1f}-{:.1f}, median of {} alternating with the starts); the "
      "stored world's share is {:.2f}x this\n",
      sets.front().name, startRows, median(bare), *std::min_element(bare.begin(), bare.end()),
      *std::max_element(bare.begin(), bare.end()), s.runs, share / median(bare));
  for (std::size_t k = 1; k < sets.size(); ++k) {
    std::vector<double> times;
    long rows = 0;
    for (int i = 0; i < s.runs; ++i) times.push_back(bareRead(file, sets[k], rows));
    fmt::print("bare SQLite, {}: {} rows in {:.1f} ms (median of {})\n", sets[k].name, rows, median(times), s.runs);
  }
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  // A network of its own, so that the server's fixed HTTPS port meets no other.
  (void)qv::testing::enterPrivateNetwork();
  qv::settings s;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mover") {
      s.mover = true;
      --i;  // a flag without a value
      continue;
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "{} needs a value\n", flag);
      return 2;
    }
    const auto value = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    if (flag == "--players") s.size.players = value;
    else if (flag == "--items") s.size.items = value;
    else if (flag == "--npcs") s.size.npcs = value;
    else if (flag == "--runs") s.runs = static_cast<int>(value);
    else if (flag == "--expiring") s.expiring = value;
    else if (flag == "--window") s.window = value;
    else {
      fmt::print(stderr,
                 "usage: {} [--players N] [--items N] [--npcs N] [--runs N] [--expiring N] [--mover] [--window S]\n",
                 argv[0]);
      return 2;
    }
  }
  try {
    qv::run(s);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return 0;
}
