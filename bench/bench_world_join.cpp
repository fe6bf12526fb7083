// The world join with 1,000 characters already in the playfield.
//
// 1,000 ready clients on real loopback sockets (each with its writer, drained
// by a reader thread) stand within view of one another in playfield 950. One
// more character then joins and leaves again, over and over: each join is
// timed from the call until its client has read the whole first picture from
// its socket. Beside it, in the same run, the same picture bytes are written
// straight to the same socket and timed until read. The leave is timed from
// the call until it returns (the writers it woke included). Each join and
// leave runs under a deferredWakes, as the zone loop runs every request.
// The database is a fresh migrated world in a temporary directory (the join
// writes the player's connection time and address on it).
//
// In the same run, two more characters take turns joining: one with nothing,
// one carrying 30 items (ten of them worn, some of a quality range) under 10
// running nano effects, so the stat queries the join makes (maxima, bonuses,
// over-equipping, the attack rating) have real work. The stat queries of one
// outfitted join are also timed on their own.
//
// Last, in the same run, the first joiner comes into a crowd of which 20 %
// walk and 20 % follow another observer, so its picture carries their
// movement and follow replays, beside the same crowd standing still (joins
// alternate between the two). The walkers' movement is stamped at the time of
// each join, as the 60 Hz step keeps it in the server.
//
// With QV_BENCH_SETTLE set, each timed join and each bare write first waits
// until the observers' writers have sent everything and the drain has read it
// (the previous leave's removal went to all of them), so the step measured
// does not share the cores with the fan-out of the step before it.
//
// Usage: bench_world_join [observers=1000] [joins=300]
#include "assets/embedded_fs.hpp"
#include "combat/fights.hpp"
#include "database/database.hpp"
#include "gamedata/load.hpp"
#include "items/equipment.hpp"
#include "movement/follow_replay.hpp"
#include "movement/movement.hpp"
#include "net/client_output.hpp"
#include "net/client_writer.hpp"
#include "net/io_runtime.hpp"
#include "net/tcp.hpp"
#include "protocol/bytes.hpp"
#include "session/world_session.hpp"
#include "world/character_stats.hpp"
#include "world/output.hpp"

#include <boost/asio/strand.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qv {
namespace {

namespace asio = boost::asio;
using benchClock = std::chrono::steady_clock;

constexpr std::uint32_t playfield = 950;

struct socketPair {
  std::shared_ptr<tcpConn> server;
  int serverFD = -1;
  int clientFD = -1;
};

struct rig {
  netRuntime net;
  std::unique_ptr<server> zone = std::make_unique<server>();
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  std::vector<int> observerFDs;
  std::atomic<bool> stop = false;
  std::thread drain;
  worldDatabase world;
  std::filesystem::path dir;

  socketPair connect() {
    const auto port = acceptor->local_endpoint().port();
    socketPair p;
    p.clientFD = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(p.clientFD, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
    asio::ip::tcp::socket s = acceptor->accept(asio::make_strand(net.context()));
    s.set_option(asio::ip::tcp::no_delay(true));
    p.serverFD = s.native_handle();
    p.server = std::make_shared<tcpConn>(std::move(s));
    return p;
  }

  std::shared_ptr<character> addCharacter(std::uint32_t id, float x, float z) {
    auto ch = std::make_shared<character>();
    ch->id = id;
    ch->name = "Observer " + std::to_string(id);
    ch->playfield = playfield;
    ch->position = {x, 10, z};
    ch->level = 1;
    ch->profession = 1;
    zone->characters[id] = ch;
    if (error err =
            zone->db->exec("INSERT INTO characters (id, name, playfield) VALUES (?, ?, ?)", id, ch->name, playfield)) {
      throw std::runtime_error(err.message());
    }
    if (error err = zone->db->exec("INSERT INTO players (id) VALUES (?)", id)) throw std::runtime_error(err.message());
    return ch;
  }

  explicit rig(int observers) {
    dir = std::filesystem::temp_directory_path() / ("bench_world_join_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    openDatabaseOptions o;
    o.migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR).value();
    o.dataDir = (dir / "data").string();
    auto db = openDatabase(world, o);
    if (!db) throw std::runtime_error(db.error().message());
    zone->db = *db;
    auto acc = listenTCP(net.context().get_executor(), 0);
    if (!acc) throw std::runtime_error(acc.error().message());
    acceptor = std::move(*acc);
    const int side = static_cast<int>(std::ceil(std::sqrt(observers)));
    for (int i = 0; i < observers; ++i) {
      const auto id = static_cast<std::uint32_t>(i + 1);
      // A 3-unit grid: everyone stands within view of everyone.
      addCharacter(id, 20 + 3.0f * static_cast<float>(i % side), 20 + 3.0f * static_cast<float>(i / side));
      socketPair p = connect();
      observerFDs.push_back(p.clientFD);
      auto c = std::make_shared<worldClient>();
      c->conn = p.server;
      c->remoteAddress = "127.0.0.1:1";
      startWriter(c->output, p.server, p.server->executor());
      if (error err = joinWorldClient(*zone, c, id)) throw std::runtime_error(err.message());
      c->loading = false;
    }
    drain = std::thread([this] { drainObservers(); });
  }
  ~rig() {
    for (auto& [id, c] : zone->clients) disconnect(*c);
    for (auto& [id, c] : zone->clients) c->output->writeDone().wait();
    stop = true;
    if (drain.joinable()) drain.join();
    for (int fd : observerFDs) ::close(fd);
    zone.reset();
    (void)closeDatabase(world);
    net.stop();
    std::filesystem::remove_all(dir);
  }

  // Waits until every observer's writer has sent what it was given and the
  // drain has read it (the previous leave's removal reached all 1,000), so
  // that a timed step does not share the cores with the one before it.
  void settle() {
    for (;;) {
      bool idle = true;
      for (const auto& [id, c] : zone->clients) {
        if (c->output->pendingBytes() != 0) {
          idle = false;
          break;
        }
      }
      if (idle) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  void drainObservers() {
    const int ep = ::epoll_create1(0);
    for (int fd : observerFDs) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    std::vector<epoll_event> events(256);
    std::vector<std::uint8_t> buf(1 << 16);
    while (!stop) {
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
      for (int k = 0; k < n; ++k) {
        while (::recv(events[static_cast<std::size_t>(k)].data.fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
        }
      }
    }
    ::close(ep);
  }
};

// Reads exactly `n` bytes from `fd` (blocking), keeping them when asked.
void readBytes(int fd, std::size_t n, std::vector<std::uint8_t>* keep = nullptr) {
  std::vector<std::uint8_t> buf(1 << 16);
  while (n > 0) {
    const ssize_t r = ::recv(fd, buf.data(), std::min(n, buf.size()), 0);
    if (r <= 0) throw std::runtime_error("joiner starved");
    if (keep) keep->insert(keep->end(), buf.begin(), buf.begin() + r);
    n -= static_cast<std::size_t>(r);
  }
}

// Everything that arrives until the stream stays quiet for 300 ms.
std::vector<std::uint8_t> readQuiet(int fd) {
  std::vector<std::uint8_t> out, buf(1 << 16);
  timeval tv{0, 300'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + r);
  }
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  return out;
}

// 30 items of the shipped content: ten worn (two of them at a quality
// between their family's templates), twenty in the general inventory.
playerInventory outfit() {
  playerInventory inv;
  const auto add = [&inv](std::uint32_t type, std::uint32_t templateID, std::uint32_t quality, std::uint32_t slot,
                          std::uint16_t count = 1) {
    inv.Items.push_back(ownedItem{.ID = static_cast<std::uint32_t>(inv.Items.size() + 1),
                                  .Type = type,
                                  .Template = templateID,
                                  .Quality = quality,
                                  .Slot = slot,
                                  .Count = count,
                                  .Ammo = 0});
  };
  add(51018, 300001, 100, 6);   // Lantern Pike
  add(51022, 300003, 120, 21);  // Tidewall Vest
  add(51022, 300060, 30, 27);   // Riveted Greaves
  add(51022, 300061, 5, 18);    // Tinted Goggles
  add(51022, 22250, 20, 20);    // outfit pieces
  add(51022, 21959, 20, 23);
  add(51022, 300040, 10, 7);   // Signal Belt
  add(51022, 300041, 10, 9);   // Cipher Deck
  add(51022, 300050, 10, 33);  // Ocular Lattice
  add(51022, 300051, 10, 37);  // Spinal Coupler
  for (std::uint32_t slot = 64; inv.Items.size() < 30; ++slot) {
    if (slot % 3 == 0) add(51005, 300020, 1, slot, 7);     // Ration Bar stacks
    else if (slot % 3 == 1) add(51018, 300005, 40, slot);  // Gullwing Pistol
    else add(51022, 300003, 60, slot);
  }
  inv.LastID = static_cast<std::uint32_t>(inv.Items.size());
  return inv;
}

// Ten running effects: the stat buffs of the shipped content and two plain ones.
std::vector<activeNano> effects() {
  std::vector<activeNano> out;
  for (std::uint32_t program :
       {310012u, 310013u, 310014u, 310015u, 310016u, 310017u, 310019u, 125772u, 157490u, 310012u}) {
    activeNano n;
    n.program = program;
    n.caster = 1;
    n.remaining = std::chrono::seconds(600);
    out.push_back(n);
  }
  return out;
}

// The stat queries one join makes: the character messages' maxima and
// bonuses, the full character message's stat list, the three stat messages.
std::int64_t joinStatQueries(const server& zone, const character& c) {
  const statContent& t = *zone.statTables;
  std::int64_t sink = 0;
  for (int message = 0; message < 2; ++message) sink += maximumHealth(t, c) - directHealthBonus(t, c);
  for (int list = 0; list < 2; ++list) {
    sink += maximumHealth(t, c) - equipmentBonus(t, c, 1) - nanoBonus(t, c, 1);
    sink += maximumNano(t, c) - itemsBonus(gameTables(zone), c.inventory->Items, 221);
  }
  sink += attackRating(zone, c);
  return sink;
}

// The zone loop holds a deferredWakes around each request: every writer the
// join or leave sends to is woken once, at its end (zone-thread time, timed).
error joinAsTheZone(server& zone, const std::shared_ptr<worldClient>& client, std::uint32_t player) {
  const deferredWakes wakes;
  return joinWorldClient(zone, client, player);
}

void leaveAsTheZone(server& zone, const std::shared_ptr<worldClient>& client) {
  const deferredWakes wakes;
  leaveWorldClient(zone, client);
}

// The calling thread's CPU time in microseconds.
double threadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  using namespace qv;
  const int observers = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int joins = argc > 2 ? std::atoi(argv[2]) : 300;
  if (error err = loadGameData(embeddedFiles().sub("gamedata"))) {
    std::fprintf(stderr, "game content: %s\n", err.message().c_str());
    return 1;
  }
  rig r(observers);
  r.zone->statTables = std::make_shared<const statContent>(statContentOf(gameData()));
  const std::uint32_t joinerID = static_cast<std::uint32_t>(observers + 1);
  r.addCharacter(joinerID, 25, 25);
  socketPair joiner = r.connect();
  auto client = std::make_shared<worldClient>();
  client->conn = joiner.server;
  client->remoteAddress = "127.0.0.1:2";
  startWriter(client->output, joiner.server, joiner.server->executor());

  // The first picture's bytes, as the client reads them.
  if (error err = joinAsTheZone(*r.zone, client, joinerID)) {
    std::fprintf(stderr, "join: %s\n", err.message().c_str());
    return 1;
  }
  const std::vector<std::uint8_t> picture = readQuiet(joiner.clientFD);
  leaveAsTheZone(*r.zone, client);
  std::size_t messages = 0;
  for (std::size_t at = 0; at + 8 <= picture.size(); at += paddedLength(getU16(picture, at + 6))) ++messages;

  std::vector<double> joined, bare, leaves, joinCPU, leaveCPU, callWall;
  const bool settled = std::getenv("QV_BENCH_SETTLE") != nullptr;
  for (int i = 0; i < joins + 10; ++i) {
    if (settled) r.settle();
    auto t0 = benchClock::now();
    const double c0 = threadCPU();
    if (error err = joinAsTheZone(*r.zone, client, joinerID)) {
      std::fprintf(stderr, "join: %s\n", err.message().c_str());
      return 1;
    }
    const double c1 = threadCPU();
    auto tc = benchClock::now();
    readBytes(joiner.clientFD, picture.size());
    auto t1 = benchClock::now();
    const double c2 = threadCPU();
    leaveAsTheZone(*r.zone, client);
    const double c3 = threadCPU();
    auto left = benchClock::now();
    // The interest refresh takes the index's recorded changes every 250 ms;
    // this loop has no refresh, so it takes them here, untimed.
    (void)r.zone->viewers.takeChanges();

    if (settled) r.settle();
    auto t2 = benchClock::now();
    for (std::size_t sent = 0; sent < picture.size();) {
      const ssize_t n = ::send(joiner.serverFD, picture.data() + sent, picture.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("bare send");
      sent += static_cast<std::size_t>(n);
    }
    readBytes(joiner.clientFD, picture.size());
    auto t3 = benchClock::now();
    if (i >= 10) {
      joined.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      bare.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
      leaves.push_back(std::chrono::duration<double, std::micro>(left - t1).count());
      joinCPU.push_back(c1 - c0);
      callWall.push_back(std::chrono::duration<double, std::micro>(tc - t0).count());
      leaveCPU.push_back(c3 - c2);
    }
  }

  // An empty and an outfitted character take turns.
  const std::uint32_t emptyID = joinerID + 1, outfittedID = joinerID + 2;
  r.addCharacter(emptyID, 26, 26);
  auto outfitted = r.addCharacter(outfittedID, 27, 27);
  outfitted->inventory = box<playerInventory>::of(outfit());
  outfitted->activeNanos = effects();
  std::map<std::uint32_t, std::size_t> pictureSize;
  for (std::uint32_t id : {emptyID, outfittedID}) {
    if (error err = joinAsTheZone(*r.zone, client, id)) {
      std::fprintf(stderr, "join: %s\n", err.message().c_str());
      return 1;
    }
    pictureSize[id] = readQuiet(joiner.clientFD).size();
    leaveAsTheZone(*r.zone, client);
  }
  std::vector<double> emptyJoins, outfittedJoins;
  for (int i = 0; i < joins + 10; ++i) {
    for (std::uint32_t id : {emptyID, outfittedID}) {
      auto t0 = benchClock::now();
      if (error err = joinAsTheZone(*r.zone, client, id)) {
        std::fprintf(stderr, "join: %s\n", err.message().c_str());
        return 1;
      }
      readBytes(joiner.clientFD, pictureSize[id]);
      auto t1 = benchClock::now();
      leaveAsTheZone(*r.zone, client);
      if (i >= 10)
        (id == emptyID ? emptyJoins : outfittedJoins)
            .push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  // The crowd in motion beside the crowd standing still.
  const movementTables tables = movementTablesOf(*r.zone);
  struct walker {
    std::shared_ptr<character> c;
    playerMovement still, walking;
  };
  std::vector<walker> walkers;
  std::vector<std::shared_ptr<character>> followers;
  for (int i = 0; i < observers; ++i) {
    const auto c = r.zone->characters.at(static_cast<std::uint32_t>(i + 1));
    c->health = 100;  // only the living can be followed
    if (i % 5 == 0) {
      walker w{c, movementOf(*c), {}};
      action(tables, *c, 1);
      w.walking = *c->movement;
      *c->movement = w.still;
      walkers.push_back(std::move(w));
    } else if (i % 5 == 1) {
      followers.push_back(c);
    }
  }
  const auto setMoving = [&](bool moving) {
    const wallTime now = r.zone->clock->wallNow();
    for (walker& w : walkers) {
      *w.c->movement = moving ? w.walking : w.still;
      w.c->movement->updatedAt = now;
    }
    for (auto& c : followers) c->followTarget = moving ? c->id % static_cast<std::uint32_t>(observers) + 1 : 0;
  };
  std::map<bool, std::size_t> crowdPicture, crowdMessages;
  for (bool moving : {false, true}) {
    setMoving(moving);
    if (error err = joinAsTheZone(*r.zone, client, joinerID)) {
      std::fprintf(stderr, "join: %s\n", err.message().c_str());
      return 1;
    }
    const std::vector<std::uint8_t> bytes = readQuiet(joiner.clientFD);
    crowdPicture[moving] = bytes.size();
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += paddedLength(getU16(bytes, at + 6))) ++crowdMessages[moving];
    leaveAsTheZone(*r.zone, client);
  }
  std::map<bool, std::vector<double>> crowdJoins;
  for (int i = 0; i < joins + 10; ++i) {
    for (bool moving : {false, true}) {
      setMoving(moving);
      auto t0 = benchClock::now();
      if (error err = joinAsTheZone(*r.zone, client, joinerID)) {
        std::fprintf(stderr, "join: %s\n", err.message().c_str());
        return 1;
      }
      readBytes(joiner.clientFD, crowdPicture[moving]);
      auto t1 = benchClock::now();
      leaveAsTheZone(*r.zone, client);
      if (i >= 10) crowdJoins[moving].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  // The two replays alone, for the joined client in the moving crowd.
  setMoving(true);
  if (error err = joinAsTheZone(*r.zone, client, joinerID)) {
    std::fprintf(stderr, "join: %s\n", err.message().c_str());
    return 1;
  }
  (void)readQuiet(joiner.clientFD);
  std::vector<double> replays;
  std::size_t replayed = 0;
  for (int i = 0; i < joins; ++i) {
    auto t0 = benchClock::now();
    replayed = playerMovementReplay(*r.zone, *client, r.zone->clock->wallNow()).size() +
               playerFollowReplay(*r.zone, *client).size();
    replays.push_back(std::chrono::duration<double, std::micro>(benchClock::now() - t0).count());
  }
  leaveAsTheZone(*r.zone, client);
  setMoving(false);

  std::vector<double> queries;
  std::int64_t sink = 0;
  for (int i = 0; i < joins; ++i) {
    auto t0 = benchClock::now();
    sink += joinStatQueries(*r.zone, *outfitted);
    queries.push_back(std::chrono::duration<double, std::micro>(benchClock::now() - t0).count());
  }
  disconnect(*client);
  client->output->writeDone().wait();
  ::close(joiner.clientFD);

  std::printf("first picture: %zu messages, %zu bytes, %d characters in view\n", messages, picture.size(), observers);
  std::printf("join (call until the picture is read): mean %.1f us, p50 %.1f us, p99 %.1f us, %.0f joins/s\n",
              mean(joined), percentile(joined, 0.5), percentile(joined, 0.99), 1e6 / mean(joined));
  std::printf("bare write of the same bytes:          mean %.1f us, p50 %.1f us, p99 %.1f us\n", mean(bare),
              percentile(bare, 0.5), percentile(bare, 0.99));
  std::printf("leave (the call, its removal shown to the others): mean %.1f us, p50 %.1f us, p99 %.1f us\n",
              mean(leaves), percentile(leaves, 0.5), percentile(leaves, 0.99));
  std::printf(
      "CPU of the calling thread (not stretched by waiting for a CPU): join call mean %.1f us, p50 %.1f us;"
      " leave call mean %.1f us, p50 %.1f us\n",
      mean(joinCPU), percentile(joinCPU, 0.5), mean(leaveCPU), percentile(leaveCPU, 0.5));
  std::printf("join call wall time (the call alone): mean %.1f us, p50 %.1f us\n", mean(callWall),
              percentile(callWall, 0.5));
  std::printf("ratio join / bare: mean %.1f, p99 %.1f\n", mean(joined) / mean(bare),
              percentile(joined, 0.99) / percentile(bare, 0.99));
  std::printf("join of an empty character:       mean %.1f us, p50 %.1f us\n", mean(emptyJoins),
              percentile(emptyJoins, 0.5));
  std::printf("join of an outfitted character:   mean %.1f us, p50 %.1f us (30 items, 10 effects)\n",
              mean(outfittedJoins), percentile(outfittedJoins, 0.5));
  std::printf("its stat queries alone:           mean %.1f us, p50 %.1f us (%.1f %% of its join; check %lld)\n",
              mean(queries), percentile(queries, 0.5), 100 * mean(queries) / mean(outfittedJoins),
              static_cast<long long>(sink % 7));
  std::printf("ratio outfitted / empty join: mean %.2f\n", mean(outfittedJoins) / mean(emptyJoins));
  std::printf("join, nobody moving:             mean %.1f us, p50 %.1f us, p99 %.1f us (%zu messages, %zu bytes)\n",
              mean(crowdJoins[false]), percentile(crowdJoins[false], 0.5), percentile(crowdJoins[false], 0.99),
              crowdMessages[false], crowdPicture[false]);
  std::printf("join, 20 %% walk and 20 %% follow: mean %.1f us, p50 %.1f us, p99 %.1f us (%zu messages, %zu bytes)\n",
              mean(crowdJoins[true]), percentile(crowdJoins[true], 0.5), percentile(crowdJoins[true], 0.99),
              crowdMessages[true], crowdPicture[true]);
  std::printf("ratio moving / still join: mean %.2f\n", mean(crowdJoins[true]) / mean(crowdJoins[false]));
  std::printf("the two replays alone:           mean %.1f us, p50 %.1f us (%zu messages)\n", mean(replays),
              percentile(replays, 0.5), replayed);
  return 0;
}
