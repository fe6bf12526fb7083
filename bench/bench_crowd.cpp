// A crowded world, measured from outside: the real executable on loopback
// with N bots, beside a bare epoll server doing the same traffic with no game
// rules, in the same run.
//
// Before the server starts, N characters with a password are stored in a
// fresh world database, spread over the first P playfields of the content
// (P = 1: all in one), each within a 100-unit square at its playfield's
// arrival point, so that the bots of one playfield all see each other. Each
// bot logs in with its name and password from a loopback address of its own
// (the world join is admitted by address), joins, sends a ping right behind
// the join (its answer follows the first picture, so its round trip is the
// join's time) and then "ready"; afterwards a share of the bots (the movers)
// sends a movement every 200 ms and every bot pings once a second.
//
// With --fight the crowd fights. The bench stores, beside the bots, M NPCs
// (one per bot unless --npcs says otherwise) in the same square: bramble
// stalkers of the proving field's spawn group at level 10, standing still
// until attacked, each half a metre beside a bot's place, with the
// playfield's population marked as stored, so that the zone restores them
// instead of spawning its content. The bots are stored with a health and a
// nano pool no fight in the window can empty (so none dies and every caster
// can pay) and with the hostile program 310001 learned. Every bot attacks
// the nearest NPC it has been shown (by the places in the character
// messages it received; a respawned NPC is shown anew under a new id) that
// is alive and did not refuse it in the last 10 s, and attacks again a
// second after its fight stops. A share of the bots that stand still (the casters, --casters)
// joins in the later client layout, which alone may cast, and casts the
// program at its target every 10 s. Counted over the window: attacks sent,
// fights started (the attack echoed), fights stopped, attacks refused, casts
// sent, started and refused, and the bots fighting at its end.
//
// Each join is also shown in stages (p50 / p99 over the bots that joined):
// the list request's round trip (the login's); from the bot's start (its
// login; the bare server's bots have none, so their start is the connect) to
// the join written; from the join to the first bytes back (the server's
// first picture; the bare server's ping answer) and to the ping answer
// behind it (the join's time).
//
// Once every bot has joined (or the join time-out passed) the pings of the
// next S seconds are measured: the pings sent and answered in it, their round
// trips, the pings still unanswered 5 s after they were sent, the server's
// CPU over the window and its resident
// memory, and the slow-step lines it logged ("Slow simulation tick"), those
// whose step ran 100 ms or more apart from those only started late, counted
// for the joins and for the window apart. Beside them, the busiest threads'
// CPU and their wait for a CPU over the window: a step whose thread waited
// for the machine ran long without being slow itself. And the zones' threads
// (named "zone <playfield>"): the busy share of the window of the zone of the
// bots' playfield(s) and of the busiest zone, from their user and system time.
// After the window one more bot joins the running crowd: a single join's
// time beside the mass join's.
//
// With --logouts N (server only), N more characters join before the crowd
// and each starts the logout countdown (action 120) at the same moment; the
// crowd's joins (the wave) start --wave-after seconds later (25 by default),
// so that the countdowns' 30 s deadline falls among them. Each calls its
// logout off (action 87) between 3 s and 0.5 s before the deadline, spread
// evenly, and walks 100 steps right behind the call-off. Shown per player:
// when it called off, when the logout reply came, whether the server closed
// its connection (and when, from the deadline), whether a ping sent 10 s
// after the deadline was answered, and how many of the others' steps it was
// shown; a player kept is one that got the reply, was never closed and had
// its ping answered.
//
// With --probes, checks from outside during the server's window: a probe
// joins every 5 s (a stored character of its own logs in and joins the
// crowd's playfield, timed from the join written to its first whole packet;
// it stays, reading, until the window ends); 20 closers join 2 s into the
// window and close their sockets once their first packet came, each timed
// from its close to the server's "Player disconnected" line for its
// character (the log is written as the player leaves the world); and the
// server's thread count (/proc/PID/task) sampled every second. A probe or a
// leave not seen within 60 s counts as never.
//
// With --rejoin R, returning players rejoin the crowd's playfield through the
// window, R a second: each of a pool of stored characters logs in, joins,
// waits for its first whole packet and closes, and comes back later in the
// loop. Counted: the rejoins done, their first packets' times and the
// failures. With one playfield and movers, the first bot watches the first
// mover (--move-every sets the movers' period): the longest time without a
// relay of its movement over the window, and the gaps over 0.3 s with their
// share of the window.
//
// The bare server (a child process: its CPU is its own) accepts the same
// bots without login: a join is answered by nothing but the ping behind it,
// a ping is echoed, a movement is copied to every other bot of the mover's
// playfield, an attack or a cast is copied to every bot of the playfield,
// the sender included (a fixed answer, as plain as the movement's: no
// swings follow, so the server sends far more messages per attack; the
// printed messages per second show how many); everything else is read and
// dropped. Its bots take every NPC as shown. Copies are appended to each
// connection's buffer and written by its own loop, everything that came
// meanwhile in one write, as a server with output queues does; a connection
// that falls as far behind as the server's own output queue allows
// (clientOutputLimit) is cut off as the server cuts it off.
//
//   bench_crowd [--bots 1000] [--playfields 1] [--seconds 30] [--movers 0.2]
//               [--join-timeout 300] [--only server|bare]
//               [--fight] [--npcs M] [--casters 0.2] [--probes]
//               [--move-every 200] [--rejoin R] [--logouts N] [--wave-after 25]
//
// The executable is QV_SERVER_BINARY (the build's server by default). The
// server listens on HTTPS port 8443 as always, so nothing else may hold it.
#include "database/database.hpp"
#include "database/item_write_rows.hpp"
#include "database/npc_write.hpp"
#include "database/password_hasher.hpp"
#include "database/player_write.hpp"
#include "database/world_reads.hpp"
#include "gamedata/load.hpp"
#include "net/client_output.hpp"
#include "npc/npc_types.hpp"
#include "protocol/bytes.hpp"
#include "protocol/message_types.hpp"
#include "relay_gaps.hpp"
#include "session/synthetic_player.hpp"
#include "stats/stats.hpp"
#include "support/game_client.hpp"
#include "support/server_process.hpp"
#include "world/character_record.hpp"
#include "world/npc_population.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t characterIdentity = 50000;
constexpr std::uint32_t npcCorpseIdentity = 51050;
constexpr std::uint32_t deathAction = 99;
constexpr std::uint16_t laterLayoutMark = 0xDFDF;  // the first word of a later client's packets
constexpr std::uint32_t castProgram = 310001;      // a hostile program of 30-50 damage, 19 nano points
constexpr std::uint32_t castFunction = 53019;
// The fighting crowd's NPCs: the proving field's bramble stalkers, at a level with 300 health.
const std::string stalkerGroup = "950/district/5/group/0/authored_point";
constexpr std::uint16_t stalkerLevel = 10;
constexpr std::uint32_t plentiful = 1'000'000;  // health and nano no fight in the window can use up
constexpr std::int64_t secondNs = 1'000'000'000;
constexpr std::int64_t refusedFor = 10 * secondNs;  // an NPC that refused an attack is left alone this long
constexpr std::int64_t attackRetry = 3 * secondNs;  // an attack neither echoed nor refused is sent again
constexpr std::int64_t castPeriod = 10 * secondNs;
constexpr std::size_t nearestKept = 16;  // the NPCs each bot considers, nearest first
constexpr std::uint16_t pingType = 11;
constexpr std::uint16_t gameType = 10;
constexpr std::size_t pingLength = 28;
constexpr std::int64_t unansweredAfter = 5'000'000'000;  // ns
const std::string password = "crowded-world";

struct settings {
  int bots = 1000;
  int playfields = 1;
  int seconds = 30;
  double movers = 0.2;
  int joinTimeout = 300;
  int workers = 4;
  int loginThreads = 32;
  bool server = true;
  bool bare = true;
  bool fight = false;
  int npcs = -1;  // NPCs stored for the fight; -1: one per bot
  double casters = 0.2;
  bool probes = false;
  int moveEvery = 200;  // ms between a mover's movements
  double rejoin = 0;    // rejoins a second through the window
  int logouts = 0;
  int waveAfter = 25;  // s from the logouts' 120 to the crowd's first join
};

constexpr int probePeriod = 5;  // s between probe joins
constexpr int closerCount = 20;
constexpr std::int64_t probeLimit = 60 * 1'000'000'000LL;  // a join or leave not seen by then counts as never

// The rejoining players: threads that rejoin, and the characters they take
// in turn (enough that a character's leave is through before its next join).
constexpr int rejoinThreads = 48;
constexpr int rejoinPool = 4 * rejoinThreads;

int probeCount(const settings& s) { return s.probes ? (s.seconds + probePeriod - 1) / probePeriod : 0; }
// The characters stored beyond the crowd and its late joiner: the probes',
// the closers', the rejoiners', then the logouts'.
int extraCharacters(const settings& s) {
  return (s.probes ? probeCount(s) + closerCount : 0) + (s.rejoin > 0 ? rejoinPool : 0) + s.logouts;
}
int firstProbe(const settings& s) { return s.bots + 1; }
int firstCloser(const settings& s) { return s.bots + 1 + probeCount(s); }
int firstRejoiner(const settings& s) { return s.bots + 1 + (s.probes ? probeCount(s) + closerCount : 0); }
int firstLogout(const settings& s) { return firstRejoiner(s) + (s.rejoin > 0 ? rejoinPool : 0); }

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now().time_since_epoch()).count();
}

// Where bot `i` (from 0) stands.
struct placement {
  std::uint32_t playfield = 0;
  vec3 position{};
};

std::vector<std::uint32_t> chosenPlayfields(int count) {
  std::vector<std::uint32_t> out;
  // The arrival point of every playfield of the content, the first `count` in id order.
  for (const auto& [id, pf] : gameData().Playfields) {
    if (pf.Unavailable) continue;
    if (static_cast<int>(out.size()) < count) out.push_back(id);
  }
  // All in one: the proving field the default characters stand in.
  if (count == 1) out = {950};
  return out;
}

placement placeOf(const std::vector<std::uint32_t>& playfields, int i) {
  placement p;
  p.playfield = playfields[static_cast<std::size_t>(i) % playfields.size()];
  const vec3 spawn = gameData().Playfields.at(p.playfield).Spawn;
  const int k = i / static_cast<int>(playfields.size());
  const float dx = static_cast<float>(k % 50) * 2.0f, dz = static_cast<float>(k / 50 % 50) * 2.0f;
  p.position = {std::max(0.0f, spawn[0] - 50 + dx), spawn[1], std::max(0.0f, spawn[2] - 50 + dz)};
  return p;
}

std::string botName(int i) { return fmt::format("Crowd Bot {}", i + 1); }
std::uint32_t botID(int i) { return static_cast<std::uint32_t>(i + 1); }

// One NPC stored for the fight.
struct npcPlace {
  std::uint32_t id = 0;
  std::uint32_t playfield = 0;
  vec3 position{};
};

// The fight's NPCs: NPC j half a metre beside the place of bot j (in x and
// z), numbered from the first id above every content population, so that
// none takes an id the content reserves.
std::vector<npcPlace> fightNPCs(const settings& s, const std::vector<std::uint32_t>& playfields) {
  if (!s.fight) return {};
  auto populations = readPopulations(gameData());
  if (!populations) throw std::runtime_error(populations.error().message());
  std::uint32_t first = firstNPCID;
  for (const auto& [id, population] : populations->playfields) first = std::max(first, population.end);
  std::vector<npcPlace> out;
  const int count = s.npcs < 0 ? s.bots : s.npcs;
  for (int j = 0; j < count; ++j) {
    const placement p = placeOf(playfields, j);
    out.push_back({first + static_cast<std::uint32_t>(j),
                   p.playfield,
                   {p.position[0] + 0.5f, p.position[1], p.position[2] + 0.5f}});
  }
  return out;
}

// The stored form of one fight NPC: a stalker of its spawn group, standing
// still at home until a fight moves it.
npcState stalkerState(const statContent& tables, const npcPlace& at) {
  const gameContent& content = gameData();
  const auto group = content.NPCGroups.find(stalkerGroup);
  if (group == content.NPCGroups.end() || !group->second) throw std::runtime_error("no group " + stalkerGroup);
  const NPCCombatProfile* fighter = npcCombatProfile(content, stalkerGroup, group->second->MonsterData, stalkerLevel);
  if (!fighter) throw std::runtime_error("no combat profile for " + stalkerGroup);
  character c;
  c.id = at.id;
  c.npc = true;
  c.name = group->second->Name;
  c.playfield = at.playfield;
  c.position = at.position;
  c.rotation = {0, 0, 0, 1};
  c.appearance = group->second->Appearance;
  c.monsterData = group->second->MonsterData;
  c.level = stalkerLevel;
  c.health = fighter->Health;
  npcState out;
  out.Character = record(tables, c);
  // An NPC keeps its stored profession and stats, zeros included.
  out.Character.Profile.Profession = 0;
  out.Character.Profile.Stats = c.stats;
  out.Definition = stalkerGroup;
  out.Present = true;
  out.IdleRoaming = false;
  out.Motion = motionState{at.position, at.position, wallTime{}, false, false};
  return out;
}

// The bots' characters in one transaction, all with the same password; for
// a fight also its NPCs, with their playfields' populations marked stored.
void seed(const fs::path& dataDir, const settings& s, const std::vector<std::uint32_t>& playfields,
          const std::vector<npcPlace>& npcs) {
  worldDatabase world;
  openDatabaseOptions o;
  o.migrations = embeddedFS::fromDirectory(QV_MIGRATIONS_DIR).value();
  o.dataDir = dataDir.string();
  auto db = openDatabase(world, o);
  if (!db) throw std::runtime_error(db.error().message());
  auto made = newPasswordSalt();
  if (!made) throw std::runtime_error(made.error().message());
  const blob salt = *made;
  auto key = derivePasswordKey(password, salt);
  if (!key) throw std::runtime_error(key.error().message());
  const blob hash(key->begin(), key->end());
  const statContent& tables = gameStatContent();
  {
    auto tx = (*db)->begin();
    if (!tx) throw std::runtime_error(tx.error().message());
    // One more than the crowd (the late joiner), and the probes' characters.
    for (int i = 0; i <= s.bots + extraCharacters(s); ++i) {
      character c = newPlayerCharacter(tables, botID(i));
      c.name = botName(i);
      const placement p = placeOf(playfields, i);
      c.playfield = p.playfield;
      c.position = p.position;
      if (s.fight) {
        c.health = plentiful;
        c.nano = plentiful;
      }
      if (error err = insertNewPlayer(*tx, c.id, record(tables, c), salt, hash))
        throw std::runtime_error(err.message());
      if (s.fight) {
        if (error err = insertLearnedNano(*tx, c.id, castProgram)) throw std::runtime_error(err.message());
      }
    }
    for (const npcPlace& n : npcs) {
      if (error err = writeNPCState(*tx, stalkerState(tables, n), nullptr)) throw std::runtime_error(err.message());
    }
    if (!npcs.empty()) {
      for (std::uint32_t playfield : playfields) {
        if (error err = insertPopulationRow(*tx, playfield)) throw std::runtime_error(err.message());
      }
    }
    if (error err = tx->commit()) throw std::runtime_error(err.message());
  }
  (void)closeDatabase(world);
}

std::string sourceOf(int i) { return fmt::format("127.1.{}.{}", i / 250, i % 250 + 1); }

int dial(int port, const std::string& source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw std::runtime_error("bind");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(100us);
      continue;
    }
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}
void writeAll(int fd, const bytes& b) { writeAll(fd, b.data(), b.size()); }

bytes pingPacket(std::int64_t sent) {
  bytes p(pingLength, 0);
  putU16(p, 0, 1);
  putU16(p, 2, pingType);
  putU16(p, 4, 1);
  putU16(p, 6, pingLength);
  putU32(p, 20, static_cast<std::uint32_t>(static_cast<std::uint64_t>(sent) >> 32));
  putU32(p, 24, static_cast<std::uint32_t>(sent));
  return p;
}

bytes joinPacket(std::uint32_t id, bool later) {
  return testing::worldFrame(1, testing::be32(0x1B) + testing::be32(id), later ? laterLayoutMark : 1);
}

// A game message from character `id`: the classic layout (a zero word, then
// the 16-byte message header), or the later one (the header without its
// zero word and with one byte for the last word).
bytes gamePacket(std::uint32_t type, std::uint32_t id, const std::string& body, bool later = false) {
  using testing::be32;
  if (later)
    return testing::worldFrame(gameType, be32(type) + be32(characterIdentity) + be32(id) + '\x01' + body,
                               laterLayoutMark);
  return testing::worldFrame(gameType, be32(0) + be32(type) + be32(characterIdentity) + be32(id) + be32(0) + body);
}

bytes botAttackPacket(std::uint32_t id, std::uint32_t target, bool later) {
  using testing::be32;
  return gamePacket(attackMessage, id, be32(characterIdentity) + be32(target) + std::string(1, '\x01'), later);
}

// A cast of the program at `target`; only the later layout may cast.
bytes botCastPacket(std::uint32_t id, std::uint32_t target) {
  using testing::be32;
  return gamePacket(
      characterActionMessage, id,
      be32(castNanoAction) + be32(characterIdentity) + be32(target) + be32(castFunction) + be32(castProgram), true);
}

std::string f32(float v) { return testing::be32(std::bit_cast<std::uint32_t>(v)); }

// A native movement: the action, the position, an upright rotation, no turn.
bytes movementPacket(std::uint32_t id, std::uint32_t action, const vec3& at) {
  using testing::be32;
  return gamePacket(movementMessage, id,
                    be32(action) + f32(at[0]) + f32(at[1]) + f32(at[2]) + f32(0) + f32(0) + f32(0) + f32(1) + f32(0));
}

// ---------------------------------------------------------------------------
// The bots.

// One NPC a fighting bot considers, with what the bot was shown of it.
struct npcSeen {
  std::uint32_t id = 0;
  float distance = 0;  // squared, horizontal, from the bot's place
  bool shown = false;
  bool dead = false;
  std::int64_t refusedUntil = 0;
};

struct bot {
  int index = 0;
  std::uint32_t id = 0;
  placement place;
  int fd = -1;
  bool mover = false;
  bool joined = false;
  std::int64_t started = 0;  // its login (or, bare, its connect) began
  double listMs = -1;        // the list request's round trip; none without a login
  std::int64_t joinSent = 0;
  std::int64_t firstByte = 0;  // the first bytes after the join arrived
  std::int64_t nextPing = 0;
  std::int64_t nextMove = 0;
  int moves = 0;
  std::deque<std::int64_t> pending;  // send times of pings not yet answered, in order
  std::string in;
  // The fight.
  bool fights = false;
  bool caster = false;           // joins in the later layout and casts
  std::vector<npcSeen> nearest;  // the nearest NPCs it was shown, nearest first
  std::uint32_t target = 0;
  bool fighting = false;  // its attack was echoed and has not stopped since
  std::int64_t nextAttack = 0;
  std::int64_t nextCast = 0;
};

// What the fighting bots did over the window.
struct fightCounts {
  std::atomic<long> attacks{0}, started{0}, stopped{0}, refused{0};
  std::atomic<long> casts{0}, castsStarted{0}, castsRefused{0};
  void reset() {
    for (auto* c : {&attacks, &started, &stopped, &refused, &casts, &castsStarted, &castsRefused}) c->store(0);
  }
};

struct stats {
  std::mutex mu;
  std::vector<double> joinMs;
  // The join's stages, per bot: the list request, from the login's start to
  // the join sent, from the join to its first byte back (the first picture;
  // the bare server's ping answer) and to the ping answer behind it.
  std::vector<double> listMs, joinSentMs, firstByteMs;
  std::vector<double> pingMs;
  long pingsSent = 0;  // in the window
  long late = 0;       // answered, but after 5 s
  long messages = 0;
};

class botFleet {
 public:
  // `watched`: the mover whose relays bot 0 notes (0: none).
  botFleet(int workers, double movers, std::int64_t moveNs, std::uint32_t watched)
      : movers_(movers), moveNs_(moveNs), watched_(watched) {
    for (int w = 0; w < workers; ++w) workers_.push_back(std::make_unique<worker>());
    for (std::size_t w = 0; w < workers_.size(); ++w)
      workers_[w]->thread = std::jthread([this, w](std::stop_token st) { run(*workers_[w], st); });
  }
  ~botFleet() { stop(); }

  // Hands a connected bot whose join and ping were just written to a worker.
  void add(std::unique_ptr<bot> b) {
    worker& w = *workers_[static_cast<std::size_t>(b->index) % workers_.size()];
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = b.get();
    const int fd = b->fd;
    {
      std::lock_guard lock(w.mu);
      w.bots.push_back(std::move(b));
    }
    ::epoll_ctl(w.ep, EPOLL_CTL_ADD, fd, &ev);
  }

  // Starts a new measuring window: what was recorded so far is dropped.
  void measure(bool on) {
    std::lock_guard lock(results.mu);
    if (on) {
      results.pingMs.clear();
      results.pingsSent = 0;
      results.late = 0;
      results.messages = 0;
      fights.reset();
    }
    measuring_ = on;
  }
  long joined() const { return joined_.load(); }
  // When bot 0 got each relay of the watched mover's movement.
  std::vector<steady::time_point> relays() {
    std::lock_guard lock(results.mu);
    return relays_;
  }
  // Bots whose attack was echoed and has not stopped since.
  long fighting() {
    long n = 0;
    for (auto& w : workers_) {
      std::lock_guard lock(w->mu);
      for (auto& b : w->bots) n += b->fighting;
    }
    return n;
  }
  // Pings sent more than 5 s ago and still unanswered.
  long unanswered() {
    long n = 0;
    const std::int64_t now = nowNanos();
    for (auto& w : workers_) {
      std::lock_guard lock(w->mu);
      for (auto& b : w->bots)
        for (std::int64_t sent : b->pending) n += now - sent > unansweredAfter;
    }
    return n;
  }
  void stop() {
    for (auto& w : workers_) {
      w->thread.request_stop();
      if (w->thread.joinable()) w->thread.join();
      for (auto& b : w->bots) ::close(b->fd);
      w->bots.clear();
      if (w->ep >= 0) ::close(w->ep);
      w->ep = -1;
    }
  }

  stats results;
  fightCounts fights;

 private:
  struct worker {
    int ep = ::epoll_create1(0);
    std::mutex mu;  // guards `bots` against `add` and `unanswered`
    std::vector<std::unique_ptr<bot>> bots;
    std::jthread thread;
  };

  void received(bot& b, std::int64_t now) {
    std::size_t at = 0;
    long messages = 0;
    while (b.in.size() - at >= 8) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(b.in.data() + at);
      const std::size_t length = std::size_t{p[6]} << 8 | p[7];
      const std::size_t padded = (length + 3) & ~std::size_t{3};
      if (length < 8 || b.in.size() - at < padded) break;
      const std::uint16_t type = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
      if (type == pingType && length >= pingLength) {
        std::lock_guard lock(results.mu);
        if (!b.pending.empty()) b.pending.pop_front();
        const std::int64_t sent = static_cast<std::int64_t>(std::uint64_t{getU32(std::span(p, length), 20)} << 32 |
                                                            getU32(std::span(p, length), 24));
        const double ms = static_cast<double>(now - sent) / 1e6;
        if (!b.joined) {
          b.joined = true;
          ++joined_;
          results.joinMs.push_back(ms);
          if (b.listMs >= 0) results.listMs.push_back(b.listMs);
          results.joinSentMs.push_back(static_cast<double>(b.joinSent - b.started) / 1e6);
          results.firstByteMs.push_back(static_cast<double>(b.firstByte - b.joinSent) / 1e6);
          writeAll(b.fd, gamePacket(characterReadyMessage, b.id, "", b.caster));
          // Spread the first pings, moves, attacks and casts over their periods.
          b.nextPing = now + 1'000'000'000 * (b.index % 97) / 97;
          b.nextMove = now + moveNs_ * (b.index % 31) / 31;
          b.nextAttack = now + secondNs + secondNs * (b.index % 89) / 89;
          b.nextCast = b.nextAttack + secondNs + castPeriod * (b.index % 83) / 83;
        } else if (measuring_) {
          results.pingMs.push_back(ms);
          if (now - sent > unansweredAfter) ++results.late;
        }
      } else if (type == gameType) {
        ++messages;
        if (b.fights) fightMessage(b, std::span(p, length), now);
        // The classic layout's message header at 20: its type, then the identity.
        if (b.index == 0 && watched_ != 0 && length >= 32 && getU32(std::span(p, length), 20) == movementMessage &&
            getU32(std::span(p, length), 28) == watched_) {
          std::lock_guard lock(results.mu);
          relays_.push_back(steady::time_point(std::chrono::nanoseconds(now)));
        }
      }
      at += padded;
    }
    b.in.erase(0, at);
    if (messages && measuring_) {
      std::lock_guard lock(results.mu);
      results.messages += messages;
    }
  }

  static npcSeen* seenOf(bot& b, std::uint32_t id) {
    for (npcSeen& n : b.nearest)
      if (n.id == id) return &n;
    return nullptr;
  }

  // An NPC the bot was shown (again): kept when it is among the nearest, in
  // place of an NPC that is gone or dead before one that is alive. A
  // respawned NPC comes back with a new id.
  static void shown(bot& b, std::uint32_t id, float distance) {
    npcSeen* n = seenOf(b, id);
    if (!n && b.nearest.size() < nearestKept) n = &b.nearest.emplace_back();
    if (!n) {
      const auto worse = [](const npcSeen& a, const npcSeen& c) {
        const bool aGone = !a.shown || a.dead, cGone = !c.shown || c.dead;
        return aGone != cGone ? cGone : a.distance < c.distance;
      };
      npcSeen& victim = *std::max_element(b.nearest.begin(), b.nearest.end(), worse);
      if (victim.shown && !victim.dead && victim.distance <= distance) return;
      n = &victim;
    }
    *n = npcSeen{.id = id, .distance = distance, .shown = true};
    std::sort(b.nearest.begin(), b.nearest.end(),
              [](const npcSeen& a, const npcSeen& c) { return a.distance < c.distance; });
  }

  // What a game message tells a fighting bot about the NPCs it considers and
  // about its own fight and casts.
  void fightMessage(bot& b, std::span<const std::uint8_t> p, std::int64_t now) {
    // The message header at 20 (classic) or 16 (later), the body at 36 or 29.
    const std::size_t head = b.caster ? 16 : 20, body = b.caster ? 29 : 36;
    if (p.size() < head + 12) return;
    const std::uint32_t type = getU32(p, head), kind = getU32(p, head + 4), about = getU32(p, head + 8);
    const std::uint32_t word0 = p.size() >= body + 4 ? getU32(p, body) : 0;
    if (about == b.id && kind == characterIdentity) {
      if (type == attackMessage) {
        if (!b.fighting) ++fights.started;
        b.fighting = true;
      } else if (type == stopAttackMessage) {
        if (b.fighting) {
          ++fights.stopped;
        } else {
          ++fights.refused;
          if (npcSeen* n = seenOf(b, b.target)) n->refusedUntil = now + refusedFor;
        }
        b.fighting = false;
        b.nextAttack = now + secondNs;
      } else if (type == characterActionMessage && word0 == castStartedAction) {
        ++fights.castsStarted;
      } else if (type == characterActionMessage && word0 == castAbortAction) {
        ++fights.castsRefused;
      }
      return;
    }
    if (type == characterMessage && kind == characterIdentity && about >= firstNPCID && p.size() >= body + 15) {
      // The body: a leading byte, the flags, the playfield, then x, y and z in eighths, sixteenths and eighths.
      const float x = static_cast<float>(getU16(p, body + 9)) / 8, z = static_cast<float>(getU16(p, body + 13)) / 8;
      const float dx = x - b.place.position[0], dz = z - b.place.position[2];
      shown(b, about, dx * dx + dz * dz);
      return;
    }
    npcSeen* n = seenOf(b, about);
    if (!n) return;
    if (type == corpseMessage && kind == npcCorpseIdentity) {
      n->shown = true;
      n->dead = true;
    } else if (type == removalMessage && kind == characterIdentity) {
      n->shown = false;
    } else if (type == characterActionMessage && word0 == deathAction) {
      n->dead = true;
    }
  }

  // A fighting bot that is not fighting attacks the nearest NPC it may; a
  // caster that fights casts at its target every 10 s.
  void fightTick(bot& b, std::int64_t now) {
    if (!b.fighting && now >= b.nextAttack) {
      b.nextAttack = now + attackRetry;
      for (const npcSeen& n : b.nearest) {
        if (!n.shown || n.dead || n.refusedUntil > now) continue;
        b.target = n.id;
        writeAll(b.fd, botAttackPacket(b.id, n.id, b.caster));
        ++fights.attacks;
        break;
      }
    }
    if (b.caster && now >= b.nextCast) {
      b.nextCast += castPeriod;
      if (b.fighting) {
        writeAll(b.fd, botCastPacket(b.id, b.target));
        ++fights.casts;
      }
    }
  }

  void tick(worker& w, std::int64_t now) {
    std::lock_guard lock(w.mu);
    for (auto& bp : w.bots) {
      bot& b = *bp;
      if (!b.joined) continue;
      if (now >= b.nextPing) {
        {
          std::lock_guard r(results.mu);
          b.pending.push_back(now);
          if (measuring_) ++results.pingsSent;
        }
        writeAll(b.fd, pingPacket(now));
        b.nextPing += 1'000'000'000;
      }
      if (b.mover && now >= b.nextMove) {
        // Small steps back and forth around the bot's place, walking.
        vec3 at = b.place.position;
        at[0] += static_cast<float>(b.moves % 2);
        ++b.moves;
        writeAll(b.fd, movementPacket(b.id, 1, at));
        b.nextMove += moveNs_;
      }
      if (b.fights) fightTick(b, now);
    }
  }

  void run(worker& w, std::stop_token st) {
    std::vector<epoll_event> events(512);
    std::vector<char> buffer(1 << 16);
    while (!st.stop_requested()) {
      const int n = ::epoll_wait(w.ep, events.data(), static_cast<int>(events.size()), 5);
      const std::int64_t now = nowNanos();
      for (int k = 0; k < n; ++k) {
        bot& b = *static_cast<bot*>(events[k].data.ptr);
        for (;;) {
          const ssize_t got = ::recv(b.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (got <= 0) {
            if (got == 0) ::epoll_ctl(w.ep, EPOLL_CTL_DEL, b.fd, nullptr);
            break;
          }
          if (b.firstByte == 0) b.firstByte = now;
          b.in.append(buffer.data(), static_cast<std::size_t>(got));
          if (static_cast<std::size_t>(got) < buffer.size()) break;
        }
        received(b, now);
      }
      tick(w, now);
    }
  }

 public:
  double movers_;
  std::int64_t moveNs_;
  std::uint32_t watched_;
  std::vector<steady::time_point> relays_;  // guarded by results.mu
  std::atomic<bool> measuring_{false};
  std::atomic<long> joined_{0};
  std::vector<std::unique_ptr<worker>> workers_;
};

// Bot `i`; in a fight, with the NPCs nearest its place (all taken as shown
// when `allShown`: the bare server shows none).
std::unique_ptr<bot> newBot(int i, const settings& s, const std::vector<std::uint32_t>& playfields,
                            const std::vector<npcPlace>& npcs, bool allShown) {
  auto b = std::make_unique<bot>();
  b->index = i;
  b->id = botID(i);
  b->place = placeOf(playfields, i);
  // Every fifth bot (at 0.2) moves, spread evenly.
  const double movers = s.movers;
  b->mover = movers > 0 && std::floor((i + 1) * movers) != std::floor(i * movers);
  if (!s.fight) return b;
  b->fights = true;
  // The casters, spread evenly over the bots that stand still (a cast ends when its caster moves).
  if (!b->mover && movers < 1) {
    const double share = std::min(1.0, s.casters / (1 - movers));
    const double still = i - std::floor(i * movers);  // bots before this one that stand still
    b->caster = share > 0 && std::floor((still + 1) * share) != std::floor(still * share);
  }
  // The server shows its NPCs in character messages; the bare server shows none, so its bots take the stored ones.
  if (!allShown) return b;
  std::vector<npcSeen> near;
  for (const npcPlace& n : npcs) {
    if (n.playfield != b->place.playfield) continue;
    const float dx = n.position[0] - b->place.position[0], dz = n.position[2] - b->place.position[2];
    near.push_back({.id = n.id, .distance = dx * dx + dz * dz, .shown = true});
  }
  const std::size_t kept = std::min(nearestKept, near.size());
  const auto nearer = [](const npcSeen& a, const npcSeen& c) { return a.distance < c.distance; };
  std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(kept), near.end(), nearer);
  b->nearest.assign(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(kept));
  return b;
}

// Connects to the world port from the bot's address and writes the join and the ping behind it.
bool startJoin(bot& b, int worldPort, const std::string& source) {
  b.fd = dial(worldPort, source);
  if (b.fd < 0) return false;
  b.joinSent = nowNanos();
  bytes both = joinPacket(b.id, b.caster);
  const bytes ping = pingPacket(b.joinSent);
  both.insert(both.end(), ping.begin(), ping.end());
  writeAll(b.fd, both);
  return true;
}

// One login with the bot's name and password; the first failure's step, or
// nothing. The list request's round trip goes to `listMs`.
std::string login(int port, int i, double& listMs) {
  auto c = testing::gameClient::connect(port, sourceOf(i));
  if (!c) return "connect: " + c.error().message();
  if (c->send(testing::loginRequest(0x22))) return "seed request";
  auto seedReply = c->readPacket();
  if (!seedReply || seedReply->empty()) return "seed reply";
  const std::int64_t asked = nowNanos();
  if (c->send(testing::loginRequest(0x25, testing::credentials(botName(i), password)))) return "list request";
  auto list = c->readPacket(60s);
  if (!list || list->empty()) return "list reply";
  listMs = static_cast<double>(nowNanos() - asked) / 1e6;
  auto listed = testing::decodeCharacterList(*list);
  if (!listed || listed->size() != 1) return "list form";
  if (c->send(testing::loginRequest(0x0F, testing::be32(listed->front().id)))) return "selection";
  auto selected = c->readPacket();
  if (!selected || selected->size() < 20 || testing::getBE32(*selected, 16) != 0x17) return "selection reply";
  c->close();
  return {};
}

// ---------------------------------------------------------------------------
// The process's CPU and memory from /proc.

double cpuSeconds(int pid) {
  std::ifstream f(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int k = 3; k <= 15 && rest >> field; ++k) {
    if (k == 14) utime = std::stod(field);
    if (k == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Each thread's time on a CPU and time spent runnable but waiting for one
// (ns, from /proc/PID/task/TID/schedstat), by thread id.
struct threadTimes {
  double ran = 0, waited = 0;
};
std::map<int, threadTimes> threadSchedule(int pid) {
  std::map<int, threadTimes> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(task.path() / "schedstat");
    threadTimes t;
    if (f >> t.ran >> t.waited) out[std::atoi(task.path().filename().c_str())] = t;
  }
  return out;
}

// The busiest threads of the window: each one's CPU and its wait for a CPU,
// as shares of the window. A thread that waited long for a CPU had its steps
// stretched by the machine, not by its own work.
std::string busiestThreads(const std::map<int, threadTimes>& before, const std::map<int, threadTimes>& after,
                           double seconds, std::size_t count) {
  std::vector<threadTimes> used;
  threadTimes all;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    const threadTimes base = was == before.end() ? threadTimes{} : was->second;
    used.push_back({t.ran - base.ran, t.waited - base.waited});
    all.ran += used.back().ran;
    all.waited += used.back().waited;
  }
  std::sort(used.begin(), used.end(), [](const threadTimes& a, const threadTimes& b) { return a.ran > b.ran; });
  const double window = seconds * 1e9;
  std::string text;
  for (std::size_t i = 0; i < std::min(count, used.size()); ++i)
    text += fmt::format("{}ran {:.0f} % / waited for a CPU {:.0f} %", i == 0 ? "" : "; ", 100 * used[i].ran / window,
                        100 * used[i].waited / window);
  return fmt::format("{} threads; busiest: {}; all threads waited for a CPU {:.2f} thread-s per s", after.size(), text,
                     all.waited / window);
}

// Each thread's name and CPU time (user and system, s) from /proc/PID/task/TID/stat, by thread id.
struct threadCPU {
  std::string name;
  double seconds = 0;
};
std::map<int, threadCPU> threadCPUs(int pid) {
  std::map<int, threadCPU> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream f(task.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    const auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int k = 3; k <= 15 && rest >> field; ++k)
      if (k == 14 || k == 15) ticks += std::stod(field);
    out[std::atoi(task.path().filename().c_str())] = {s.substr(open + 1, close - open - 1),
                                                      ticks / static_cast<double>(::sysconf(_SC_CLK_TCK))};
  }
  return out;
}

// The zone threads' busy shares of the window: the zones of `playfields` and the busiest zone.
std::string zoneShares(const std::map<int, threadCPU>& before, const std::map<int, threadCPU>& after, double seconds,
                       const std::vector<std::uint32_t>& playfields, const std::string& over = "the window") {
  std::map<std::string, double> zones;  // busy share by thread name
  for (const auto& [tid, t] : after) {
    if (!t.name.starts_with("zone ")) continue;
    const auto was = before.find(tid);
    zones[t.name] += (t.seconds - (was == before.end() ? 0 : was->second.seconds)) / seconds;
  }
  if (zones.empty()) return "zone threads: none named";
  std::string text;
  for (std::size_t i = 0; i < std::min<std::size_t>(playfields.size(), 4); ++i) {
    const std::string name = fmt::format("zone {}", playfields[i]);
    const auto z = zones.find(name);
    text += fmt::format("{}{} {}", i == 0 ? "" : ", ", name,
                        z == zones.end() ? std::string("(none)") : fmt::format("{:.0f} %", 100 * z->second));
  }
  if (playfields.size() > 4) text += ", ...";
  const auto busiest =
      std::max_element(zones.begin(), zones.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return fmt::format("zone threads busy over {}: {}; busiest {} {:.0f} % ({} zones)", over, text, busiest->first,
                     100 * busiest->second, zones.size());
}

long rssKiB(int pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

struct slowLines {
  std::map<std::string, long> slow;       // the step itself ran 100 ms or more, by phase
  std::map<std::string, long> late;       // only started late
  std::map<std::string, double> longest;  // the longest run of a slow step, ms, by phase
};

// Reads a duration of the log's form ("1.5s", "120ms", "900µs", "80ns") in ms.
double durationMs(const std::string& d) {
  double total = 0;
  std::size_t at = 0;
  while (at < d.size()) {
    std::size_t used = 0;
    const double v = std::stod(d.substr(at), &used);
    at += used;
    std::string unit;
    while (at < d.size() && !(std::isdigit(static_cast<unsigned char>(d[at])) || d[at] == '.')) unit += d[at++];
    if (unit == "h") total += v * 3600e3;
    else if (unit == "m") total += v * 60e3;
    else if (unit == "s") total += v * 1e3;
    else if (unit == "ms") total += v;
    else if (unit == "µs" || unit == "us") total += v / 1e3;
    else if (unit == "ns") total += v / 1e6;
  }
  return total;
}

slowLines countSlowLines(const std::string& log, std::size_t from) {
  slowLines out;
  std::istringstream in(log.substr(std::min(from, log.size())));
  std::string line;
  while (std::getline(in, line)) {
    const auto at = line.find("Slow simulation tick: ");
    if (at == std::string::npos) continue;
    const auto phase = line.find("phase=");
    const auto delay = line.find(" delay=");
    const auto elapsed = line.find(" elapsed=");
    if (phase == std::string::npos || delay == std::string::npos || elapsed == std::string::npos) continue;
    const std::string name = line.substr(phase + 6, delay - phase - 6);
    const double ran = durationMs(line.substr(elapsed + 9));
    (ran >= 100 ? out.slow : out.late)[name]++;
    if (ran >= 100) out.longest[name] = std::max(out.longest[name], ran);
  }
  return out;
}

std::string describe(const std::map<std::string, long>& m, const std::map<std::string, double>& longest = {}) {
  if (m.empty()) return "none";
  std::string s;
  for (const auto& [k, v] : m) {
    s += fmt::format("{}{} \"{}\"", s.empty() ? "" : ", ", v, k);
    if (const auto l = longest.find(k); l != longest.end()) s += fmt::format(" (longest {:.0f} ms)", l->second);
  }
  return s;
}

struct outcome {
  long joined = 0;
  double joinP50 = 0, joinP99 = 0, joinMax = 0;
  double pingP50 = 0, pingP99 = 0, pingMax = 0;
  long pings = 0, pingsSent = 0, unanswered = 0, late = 0, messages = 0;
  double cpu = 0;  // cores busy over the window
  long rss = 0;
  double seconds = 0;
  std::string stages;    // the join's stages, p50 / p99
  std::string threads;   // the busiest threads over the window
  std::string zones;     // the zone threads' busy shares over the window
  std::string fights;    // what the fighting bots did over the window
  double lateJoin = -1;  // the one join after the window, into the running crowd; -1: none
  std::string joinCPU;   // the zone threads' CPU over the joins
  std::string relays;    // what bot 0 saw of the watched mover over the window
};

void print(const char* what, const settings& s, const outcome& o) {
  fmt::print("{:<7} joined {}/{}  join p50 {:.1f} ms p99 {:.1f} ms max {:.1f} ms\n", what, o.joined, s.bots, o.joinP50,
             o.joinP99, o.joinMax);
  fmt::print("{:<7} {}\n", what, o.stages);
  fmt::print("{:<7} {}\n", what, o.joinCPU);
  fmt::print(
      "{:<7} pings sent {}, answered {} p50 {:.2f} ms p99 {:.2f} ms max {:.1f} ms; unanswered after 5 s {} (+{} "
      "answered late)\n",
      what, o.pingsSent, o.pings, o.pingP50, o.pingP99, o.pingMax, o.unanswered, o.late);
  fmt::print("{:<7} CPU {:.2f} cores over {:.0f} s, RSS {:.1f} MiB, {:.0f} game messages/s received\n", what, o.cpu,
             o.seconds, static_cast<double>(o.rss) / 1024.0, static_cast<double>(o.messages) / o.seconds);
  fmt::print("{:<7} {}\n", what, o.threads);
  fmt::print("{:<7} {}\n", what, o.zones);
  if (s.fight) fmt::print("{:<7} {}\n", what, o.fights);
  if (!o.relays.empty()) fmt::print("{:<7} {}\n", what, o.relays);
  if (o.lateJoin >= 0) fmt::print("{:<7} one late join into the running crowd: {:.1f} ms\n", what, o.lateJoin);
  else fmt::print("{:<7} one late join into the running crowd: not answered in 30 s\n", what);
}

// Joins every bot (`connect` makes the world connection of bot i), waits for
// the joins, then measures a window; `pid` is the server's process.
// `window(true)` runs as the window starts, `window(false)` as it ends.
template <typename Connect, typename Window>
outcome drive(const settings& s, const std::vector<std::uint32_t>& playfields, const std::vector<npcPlace>& npcs,
              bool allShown, int pid, Connect connect, int threads, Window window) {
  // Bot 0 watches the first mover when they share the one playfield.
  std::uint32_t watched = 0;
  for (int i = 0; i < s.bots && s.playfields == 1 && !watched; ++i)
    if (i > 0 && newBot(i, s, playfields, {}, false)->mover) watched = botID(i);
  botFleet fleet(s.workers, s.movers, std::int64_t{s.moveEvery} * 1'000'000, watched);
  std::atomic<int> next{0};
  std::atomic<long> failed{0};
  std::mutex mu;
  std::string firstFailure;
  const auto joinCPUs0 = threadCPUs(pid);
  const auto joins0 = steady::now();
  {
    std::vector<std::jthread> joiners;
    for (int t = 0; t < threads; ++t)
      joiners.emplace_back([&] {
        for (int i; (i = next++) < s.bots;) {
          auto b = newBot(i, s, playfields, npcs, allShown);
          b->started = nowNanos();
          std::string failure = connect(*b);
          if (failure.empty()) {
            fleet.add(std::move(b));
            continue;
          }
          if (failed++ == 0) {
            std::lock_guard lock(mu);
            firstFailure = fmt::format("bot {}: {}", i + 1, failure);
          }
        }
      });
    const auto deadline = steady::now() + std::chrono::seconds(s.joinTimeout);
    const auto start = steady::now();
    auto lastReport = start;
    while (fleet.joined() + failed.load() < s.bots && steady::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      if (steady::now() - lastReport >= 10s) {
        lastReport = steady::now();
        fmt::print("  {:.0f} s: {} joined, {} failed (load {})\n",
                   std::chrono::duration<double>(lastReport - start).count(), fleet.joined(), failed.load(),
                   loadAverage());
      }
    }
  }
  // The zones' CPU from the first join to the last: their work for the
  // joins (and the steps meanwhile), less bent by a busy machine than the
  // joins' wall time.
  const double joinSeconds = std::chrono::duration<double>(steady::now() - joins0).count();
  const auto joinCPUs1 = threadCPUs(pid);
  double firstZoneCPU = 0;  // CPU seconds of the first playfield's zone
  for (const auto& [tid, t] : joinCPUs1) {
    if (t.name != fmt::format("zone {}", playfields.front())) continue;
    const auto was = joinCPUs0.find(tid);
    firstZoneCPU += t.seconds - (was == joinCPUs0.end() ? 0 : was->second.seconds);
  }
  const std::string joinCPU =
      zoneShares(joinCPUs0, joinCPUs1, joinSeconds, playfields, fmt::format("the joins ({:.1f} s)", joinSeconds)) +
      fmt::format("; zone {} ran {:.2f} CPU s", playfields.front(), firstZoneCPU);
  if (!firstFailure.empty()) fmt::print("  {} failed; first: {}\n", failed.load(), firstFailure);
  // A few seconds for the last joins' traffic to settle.
  std::this_thread::sleep_for(3s);
  window(true);
  fleet.measure(true);
  const double cpu0 = cpuSeconds(pid);
  const auto threads0 = threadSchedule(pid);
  const auto cpus0 = threadCPUs(pid);
  const auto t0 = steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
  outcome o;
  o.joinCPU = joinCPU;
  o.seconds = std::chrono::duration<double>(steady::now() - t0).count();
  o.cpu = (cpuSeconds(pid) - cpu0) / o.seconds;
  o.threads = busiestThreads(threads0, threadSchedule(pid), o.seconds, 3);
  o.zones = zoneShares(cpus0, threadCPUs(pid), o.seconds, playfields);
  const auto t1 = steady::now();
  window(false);
  if (watched != 0) {
    // The window's start counts: a watcher stalled from the start has seen a gap.
    const relayGaps g = gapsOf(fleet.relays(), t0, t1, true);
    o.relays = fmt::format(
        "bot 1 saw {} relays of bot {} (moving every {} ms): longest gap {:.2f} s, {} gaps over {:.1f} s covering "
        "{:.1f} s ({:.1f} % of the window)",
        g.relays, watched, s.moveEvery, g.longest, g.over, std::chrono::duration<double>(noticedGap).count(),
        g.overTotal, 100 * g.overTotal / o.seconds);
  }
  o.rss = rssKiB(pid);
  o.unanswered = fleet.unanswered();
  const fightCounts& f = fleet.fights;
  o.fights = fmt::format(
      "fights: {} attacks sent, {} started, {} stopped, {} refused; casts {} sent, {} started, {} refused or "
      "aborted; {} bots fighting at the end",
      f.attacks.load(), f.started.load(), f.stopped.load(), f.refused.load(), f.casts.load(), f.castsStarted.load(),
      f.castsRefused.load(), fleet.fighting());
  fleet.measure(false);
  {
    std::lock_guard lock(fleet.results.mu);
    o.joined = fleet.joined();
    o.joinP50 = percentile(fleet.results.joinMs, 0.5);
    o.joinP99 = percentile(fleet.results.joinMs, 0.99);
    o.joinMax = percentile(fleet.results.joinMs, 1.0);
    const auto stage = [](const std::vector<double>& v) {
      if (v.empty()) return std::string("none");
      return fmt::format("{:.1f} / {:.1f} ms", percentile(v, 0.5), percentile(v, 0.99));
    };
    o.stages = fmt::format(
        "stages p50 / p99: list {}; login start to join sent {}; join to first byte (picture) {}; join to first "
        "answer {}",
        stage(fleet.results.listMs), stage(fleet.results.joinSentMs), stage(fleet.results.firstByteMs),
        stage(fleet.results.joinMs));
    o.pings = static_cast<long>(fleet.results.pingMs.size());
    o.pingsSent = fleet.results.pingsSent;
    o.pingP50 = percentile(fleet.results.pingMs, 0.5);
    o.pingP99 = percentile(fleet.results.pingMs, 0.99);
    o.pingMax = percentile(fleet.results.pingMs, 1.0);
    o.late = fleet.results.late;
    o.messages = fleet.results.messages;
  }
  // One more bot joins the crowd as it runs: a single join, not a mass one.
  const long before = fleet.joined();
  auto late = newBot(s.bots, s, playfields, npcs, allShown);
  late->started = nowNanos();
  if (connect(*late).empty()) {
    fleet.add(std::move(late));
    const auto deadline = steady::now() + 30s;
    while (fleet.joined() == before && steady::now() < deadline) std::this_thread::sleep_for(5ms);
    std::lock_guard lock(fleet.results.mu);
    if (fleet.joined() > before) o.lateJoin = fleet.results.joinMs.back();
  }
  return o;
}

// ---------------------------------------------------------------------------
// The probes: joins, leaves and threads watched from outside during the window.

// Waits until `fd` holds a whole packet or `deadline` (ns) passes; true when it does.
bool firstPacket(int fd, std::int64_t deadline) {
  std::string in;
  char buffer[4096];
  for (;;) {
    if (in.size() >= 8) {
      const std::size_t length = std::size_t{static_cast<std::uint8_t>(in[6])} << 8 | static_cast<std::uint8_t>(in[7]);
      if (in.size() >= length) return true;
    }
    const std::int64_t left = deadline - nowNanos();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 200))) <= 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got > 0) in.append(buffer, static_cast<std::size_t>(got));
  }
}

// Character `i` logs in and joins; answers the failure or nothing, with the
// world connection in `fd` (or -1) and the ms from the join written to its
// first whole packet in `firstMs` (-1: none within the limit).
std::string probeJoin(int loginPort, int worldPort, int i, int& fd, double& loginMs, double& firstMs) {
  fd = -1;
  firstMs = -1;
  double listMs = 0;
  const std::int64_t began = nowNanos();
  if (std::string failure = login(loginPort, i, listMs); !failure.empty()) return "login: " + failure;
  loginMs = static_cast<double>(nowNanos() - began) / 1e6;
  fd = dial(worldPort, sourceOf(i));
  if (fd < 0) return "world connect";
  const std::int64_t sent = nowNanos();
  writeAll(fd, joinPacket(botID(i), false));
  if (!firstPacket(fd, sent + probeLimit)) return "no packet";
  firstMs = static_cast<double>(nowNanos() - sent) / 1e6;
  return {};
}

class probeRun {
 public:
  probeRun(const settings& s, int loginPort, int worldPort, const testing::serverProcess& server)
      : s_(s), loginPort_(loginPort), worldPort_(worldPort), server_(server) {
    probes_.resize(static_cast<std::size_t>(probeCount(s)));
    closers_.resize(closerCount);
  }
  ~probeRun() { finish(); }

  // The window starts: the probes, the closers and the sampling with it.
  void start() {
    t0_ = nowNanos();
    logFrom_ = server_.output().size();
    for (std::size_t k = 0; k < probes_.size(); ++k)
      threads_.emplace_back([this, k] { probe(k, t0_ + static_cast<std::int64_t>(k) * probePeriod * secondNs); });
    for (std::size_t k = 0; k < closers_.size(); ++k)
      threads_.emplace_back([this, k] { closer(k, t0_ + 2 * secondNs); });
    watcher_ = std::jthread([this] { watch(); });
  }
  // The window ends: the thread sampling stops; the probes still wait for their answers.
  void windowEnds() { windowOver_ = true; }
  // Waits for the probes' joins and the closers' leaves (each up to its limit), then closes the probes.
  void finish() {
    windowOver_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    closersDone_ = true;
    if (watcher_.joinable()) watcher_.join();
    draining_ = false;
    for (auto& t : drainers_)
      if (t.joinable()) t.join();
  }

  void report() const {
    std::lock_guard lock(mu_);
    double worst = -1;
    int answered = 0;
    for (std::size_t k = 0; k < probes_.size(); ++k) {
      const probeResult& p = probes_[k];
      if (p.firstMs >= 0) {
        ++answered;
        worst = std::max(worst, p.firstMs);
        fmt::print("probes  join {} at +{} s: login {:.0f} ms, first packet {:.1f} ms after the join\n", k + 1,
                   static_cast<int>(k) * probePeriod, p.loginMs, p.firstMs);
      } else {
        fmt::print("probes  join {} at +{} s: {}\n", k + 1, static_cast<int>(k) * probePeriod, p.failure);
      }
    }
    fmt::print("probes  {}/{} answered; first packet max {}\n", answered, probes_.size(),
               worst < 0 ? std::string("none") : fmt::format("{:.1f} ms", worst));
    std::vector<double> joined, left;
    int closed = 0;
    std::string failures;
    for (std::size_t k = 0; k < closers_.size(); ++k) {
      const closerResult& c = closers_[k];
      if (c.firstMs >= 0) joined.push_back(c.firstMs);
      if (c.closedAt) ++closed;
      if (c.closedAt && c.leftAt) left.push_back(static_cast<double>(c.leftAt - c.closedAt) / 1e6);
      if (!c.failure.empty() && failures.empty())
        failures = fmt::format("; first failure: closer {}: {}", k + 1, c.failure);
    }
    fmt::print("closers {}/{} joined (first packet p50 {:.1f} ms, max {:.1f} ms), {} closed{}\n", joined.size(),
               closers_.size(), percentile(joined, 0.5), percentile(joined, 1.0), closed, failures);
    fmt::print("closers taken out of the world (close to \"Player disconnected\"): {}/{} p50 {:.1f} ms max {:.1f} ms\n",
               left.size(), closed, percentile(left, 0.5), percentile(left, 1.0));
    fmt::print("threads server thread count over the window ({} samples, 1 s apart): max {}, first {}, last {}\n",
               threadSamples_.size(),
               threadSamples_.empty() ? 0 : *std::max_element(threadSamples_.begin(), threadSamples_.end()),
               threadSamples_.empty() ? 0 : threadSamples_.front(), threadSamples_.empty() ? 0 : threadSamples_.back());
  }

 private:
  struct probeResult {
    double loginMs = -1, firstMs = -1;
    std::string failure = "not started";
  };
  struct closerResult {
    double firstMs = -1;
    std::int64_t closedAt = 0, leftAt = 0;  // ns; 0: not (yet)
    std::string failure;
  };

  void probe(std::size_t k, std::int64_t at) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(0, at - nowNanos())));
    int fd = -1;
    double loginMs = -1, firstMs = -1;
    const std::string failure =
        probeJoin(loginPort_, worldPort_, firstProbe(s_) + static_cast<int>(k), fd, loginMs, firstMs);
    std::lock_guard lock(mu_);
    probes_[k] = {loginMs, firstMs, failure};
    // A probe stays in the world, reading what it is sent, until the end: a player, not a leave.
    if (fd >= 0) drainers_.emplace_back([this, fd] { drain(fd); });
  }

  void drain(int fd) {
    char buffer[1 << 14];
    while (draining_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0 && ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0) break;
    }
    ::close(fd);
  }

  void closer(std::size_t k, std::int64_t at) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(0, at - nowNanos())));
    int fd = -1;
    double loginMs = -1, firstMs = -1;
    const std::string failure =
        probeJoin(loginPort_, worldPort_, firstCloser(s_) + static_cast<int>(k), fd, loginMs, firstMs);
    {
      std::lock_guard lock(mu_);
      closers_[k].firstMs = firstMs;
      closers_[k].failure = failure;
      // Only a closer that was shown the world can be taken out of it; its
      // close is stamped first, so that no leave line can come before it.
      if (firstMs >= 0) closers_[k].closedAt = nowNanos();
    }
    if (fd >= 0) ::close(fd);
  }

  // Samples the thread count each second of the window and reads the log for
  // the closers' leaves until each left or its limit passed.
  void watch() {
    std::int64_t nextSample = t0_;
    std::size_t from = logFrom_;
    for (;;) {
      const std::int64_t now = nowNanos();
      if (!windowOver_ && now >= nextSample) {
        std::error_code ec;
        long n = 0;
        for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", server_.pid()), ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
          ++n;
        std::lock_guard lock(mu_);
        threadSamples_.push_back(n);
        nextSample += secondNs;
      }
      const std::string log = server_.output();
      std::size_t end = log.rfind('\n');
      if (end != std::string::npos && end + 1 > from) {
        std::istringstream lines(log.substr(from, end + 1 - from));
        from = end + 1;
        std::string line;
        while (std::getline(lines, line)) leaveLine(line, nowNanos());
      }
      if (closersDone_ && settled(nowNanos())) return;
      std::this_thread::sleep_for(50ms);
    }
  }

  // A "Player disconnected" line of a closer's character.
  void leaveLine(const std::string& line, std::int64_t now) {
    if (line.find("Player disconnected: ") == std::string::npos) return;
    const auto at = line.find("(character ");
    if (at == std::string::npos) return;
    std::uint32_t id = 0;
    const char* first = line.data() + at + 11;
    if (std::from_chars(first, line.data() + line.size(), id).ec != std::errc{}) return;
    const std::uint32_t base = botID(firstCloser(s_));
    if (id < base || id >= base + closerCount) return;
    std::lock_guard lock(mu_);
    closerResult& c = closers_[id - base];
    if (c.closedAt && !c.leftAt) c.leftAt = now;
  }

  // Every closed closer left or waited its limit.
  bool settled(std::int64_t now) const {
    std::lock_guard lock(mu_);
    for (const closerResult& c : closers_)
      if (c.closedAt && !c.leftAt && now - c.closedAt < probeLimit) return false;
    return true;
  }

  const settings& s_;
  int loginPort_, worldPort_;
  const testing::serverProcess& server_;
  std::int64_t t0_ = 0;
  std::size_t logFrom_ = 0;
  mutable std::mutex mu_;  // guards the results, the samples and `drainers_`
  std::vector<probeResult> probes_;
  std::vector<closerResult> closers_;
  std::vector<long> threadSamples_;
  std::vector<std::jthread> threads_, drainers_;
  std::jthread watcher_;
  std::atomic<bool> windowOver_{false}, closersDone_{false}, draining_{true};
};

// Returning players rejoining through the window, `rate` a second: each
// rejoin logs in, joins, waits for the first whole packet and closes.
class rejoinFlood {
 public:
  rejoinFlood(const settings& s, int loginPort, int worldPort) : s_(s), loginPort_(loginPort), worldPort_(worldPort) {}
  ~rejoinFlood() { finish(); }

  void start() {
    t0_ = nowNanos();
    for (int t = 0; t < rejoinThreads; ++t) threads_.emplace_back([this] { rejoin(); });
  }
  void windowEnds() {
    windowOver_ = true;
    ended_ = nowNanos();
  }
  void finish() {
    windowOver_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  void report() const {
    std::lock_guard lock(mu_);
    const double seconds = static_cast<double>(ended_ - t0_) / 1e9;
    fmt::print(
        "rejoins {} done in {:.0f} s ({:.1f} a second, {:.0f} asked), first packet p50 {:.1f} ms p99 {:.1f} ms "
        "max {:.1f} ms; {} failed{}\n",
        firstMs_.size(), seconds, seconds > 0 ? static_cast<double>(firstMs_.size()) / seconds : 0.0, s_.rejoin,
        percentile(firstMs_, 0.5), percentile(firstMs_, 0.99), percentile(firstMs_, 1.0), failed_,
        firstFailure_.empty() ? "" : "; first: " + firstFailure_);
  }

 private:
  void rejoin() {
    for (;;) {
      const long k = next_++;
      const std::int64_t at = t0_ + static_cast<std::int64_t>(static_cast<double>(k) * 1e9 / s_.rejoin);
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(0, at - nowNanos())));
      if (windowOver_) return;
      int fd = -1;
      double loginMs = -1, firstMs = -1;
      const int i = firstRejoiner(s_) + static_cast<int>(k % rejoinPool);
      const std::string failure = probeJoin(loginPort_, worldPort_, i, fd, loginMs, firstMs);
      if (fd >= 0) ::close(fd);
      std::lock_guard lock(mu_);
      if (failure.empty()) {
        firstMs_.push_back(firstMs);
      } else if (failed_++ == 0) {
        firstFailure_ = fmt::format("character {}: {}", i + 1, failure);
      }
    }
  }

  const settings& s_;
  int loginPort_, worldPort_;
  std::int64_t t0_ = 0, ended_ = 0;
  std::atomic<long> next_{0};
  std::atomic<bool> windowOver_{false};
  mutable std::mutex mu_;
  std::vector<double> firstMs_;
  long failed_ = 0;
  std::string firstFailure_;
  std::vector<std::jthread> threads_;
};

// ---------------------------------------------------------------------------
// The logouts: countdowns called off in time while the crowd joins.

class logoutRun {
 public:
  static constexpr std::int64_t delay = 30 * secondNs;  // the server's logout countdown
  static constexpr int steps = 100;                     // walked right behind the call-off

  logoutRun(const settings& s, int loginPort, int worldPort) : s_(s), players_(static_cast<std::size_t>(s.logouts)) {
    for (std::size_t k = 0; k < players_.size(); ++k) {
      player& p = players_[k];
      p.index = firstLogout(s) + static_cast<int>(k);
      p.id = botID(p.index);
      // Spread from 3 s to 0.5 s before the deadline.
      p.lead = players_.size() == 1 ? 3 * secondNs / 2
                                    : 3 * secondNs - static_cast<std::int64_t>(k) * (5 * secondNs / 2) /
                                                         static_cast<std::int64_t>(players_.size() - 1);
    }
    std::vector<std::jthread> joins;
    for (player& p : players_) joins.emplace_back([&p, loginPort, worldPort] { join(p, loginPort, worldPort); });
  }
  ~logoutRun() { finish(); }

  // Every player that joined starts its countdown now; answers the moment.
  std::int64_t start() {
    t0_ = nowNanos();
    for (player& p : players_) {
      if (p.fd < 0) continue;
      writeAll(p.fd, action(p.id, logoutAction));
      threads_.emplace_back([this, &p] { run(p); });
    }
    return t0_;
  }
  void finish() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    for (player& p : players_)
      if (p.fd >= 0) ::close(std::exchange(p.fd, -1));
  }

  void report() const {
    int kept = 0;
    for (const player& p : players_) {
      if (!p.failure.empty()) {
        fmt::print("logouts player {}: {}\n", p.id, p.failure);
        continue;
      }
      const bool keeps = p.replyAt && !p.closedAt && p.pingAnswered;
      kept += keeps;
      const auto after = [&](std::int64_t at, std::int64_t from) {
        return at ? fmt::format("{:+.2f} s", static_cast<double>(at - from) / 1e9) : std::string("never");
      };
      fmt::print(
          "logouts player {}: called off {:.2f} s before the deadline; reply {} after the call-off; closed by the "
          "server {} from the deadline; ping 10 s after the deadline {}; the others' steps shown {}/{}{}\n",
          p.id, static_cast<double>(p.lead) / 1e9, after(p.replyAt, p.cancelAt), after(p.closedAt, t0_ + delay),
          p.pingAnswered ? "answered" : "not answered", p.stepsSeen, steps * (static_cast<int>(players_.size()) - 1),
          keeps ? "; kept" : "; LOST");
    }
    fmt::print("logouts {}/{} players kept after calling their logout off in time during the wave\n", kept,
               players_.size());
  }

 private:
  struct player {
    int index = 0;
    std::uint32_t id = 0;
    std::int64_t lead = 0;  // ns before the deadline that it calls off
    int fd = -1;
    std::string failure;
    std::int64_t cancelAt = 0, replyAt = 0, closedAt = 0;
    bool pingAnswered = false;
    int stepsSeen = 0;
  };

  static bytes action(std::uint32_t id, std::uint32_t code) {
    return gamePacket(characterActionMessage, id, testing::be32(code) + std::string(16, '\0'));
  }

  // Logs in, joins and reads up to the answer of the ping behind the join.
  static void join(player& p, int loginPort, int worldPort) {
    double listMs = 0;
    if (std::string failure = login(loginPort, p.index, listMs); !failure.empty()) {
      p.failure = "login: " + failure;
      return;
    }
    p.fd = dial(worldPort, sourceOf(p.index));
    if (p.fd < 0) {
      p.failure = "world connect";
      return;
    }
    bytes both = joinPacket(p.id, false);
    const bytes ping = pingPacket(nowNanos());
    both.insert(both.end(), ping.begin(), ping.end());
    writeAll(p.fd, both);
    std::string in;
    bool answered = false;
    if (!readFor(p, in, nowNanos() + probeLimit, [&](std::uint16_t type, std::span<const std::uint8_t>) {
          answered = answered || type == pingType;
          return answered;
        })) {
      p.failure = "join not answered";
      ::close(std::exchange(p.fd, -1));
      return;
    }
    writeAll(p.fd, gamePacket(characterReadyMessage, p.id, ""));
  }

  // Reads whole packets, handing each to `seen`, until it answers true
  // (true), the server closes (false, the close noted) or `until` passes
  // (false).
  template <typename Seen>
  static bool readFor(player& p, std::string& in, std::int64_t until, Seen seen) {
    char buffer[1 << 14];
    for (;;) {
      std::size_t at = 0;
      bool done = false;
      while (!done && in.size() - at >= 8) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(in.data() + at);
        const std::size_t length = std::size_t{b[6]} << 8 | b[7];
        const std::size_t padded = (length + 3) & ~std::size_t{3};
        if (length < 8 || in.size() - at < padded) break;
        done = seen(static_cast<std::uint16_t>(b[2] << 8 | b[3]), std::span(b, length));
        at += padded;
      }
      in.erase(0, at);
      if (done) return true;
      const std::int64_t left = until - nowNanos();
      if (left <= 0) return false;
      pollfd pf{p.fd, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(std::min<std::int64_t>(left / 1'000'000 + 1, 200))) <= 0) continue;
      const ssize_t got = ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) {
        if (!p.closedAt) p.closedAt = nowNanos();
        return false;
      }
      if (got > 0) in.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // One player: calls its logout off in time, walks, and watches what follows.
  void run(player& p) {
    std::string in;
    const auto watch = [&](std::uint16_t type, std::span<const std::uint8_t> m) {
      if (type == pingType) p.pingAnswered = p.pingAnswered || p.cancelAt != 0;
      if (type != gameType || m.size() < 36) return false;
      const std::uint32_t message = getU32(m, 20), about = getU32(m, 28);
      if (message == characterActionMessage && about == p.id && m.size() >= 40 && getU32(m, 36) == logoutReplyAction &&
          !p.replyAt)
        p.replyAt = nowNanos();
      if (message == movementMessage && about != p.id) {
        for (const player& other : players_) p.stepsSeen += other.id == about;
      }
      return false;
    };
    const std::int64_t deadline = t0_ + delay;
    (void)readFor(p, in, deadline - p.lead, watch);
    if (p.closedAt) return;
    p.cancelAt = nowNanos();
    bytes walk = action(p.id, standAction);
    const vec3 place = placeOf(chosenPlayfields(s_.playfields), p.index).position;
    for (int n = 0; n < steps; ++n) {
      vec3 at = place;
      at[0] += static_cast<float>(n % 2);
      const bytes step = movementPacket(p.id, 1, at);
      walk.insert(walk.end(), step.begin(), step.end());
    }
    writeAll(p.fd, walk);
    (void)readFor(p, in, deadline + 10 * secondNs, watch);
    if (p.closedAt) return;
    writeAll(p.fd, pingPacket(nowNanos()));
    // Until the ping is answered and the reply came, or a minute at most.
    (void)readFor(p, in, deadline + 70 * secondNs, [&](std::uint16_t type, std::span<const std::uint8_t> m) {
      (void)watch(type, m);
      return p.pingAnswered && p.replyAt;
    });
  }

  const settings& s_;
  std::vector<player> players_;
  std::int64_t t0_ = 0;
  std::vector<std::jthread> threads_;
};

// ---------------------------------------------------------------------------
// The bare server: no rules, the same traffic.

class bareServer {
 public:
  bareServer(int listener, int threads, const std::vector<std::uint32_t>& playfields)
      : listener_(listener), playfields_(playfields) {
    for (int t = 0; t < threads; ++t) loops_.push_back(std::make_unique<loopState>());
  }

  [[noreturn]] void run() {
    std::vector<std::jthread> threads;
    for (auto& l : loops_) threads.emplace_back([this, lp = l.get()] { loop(*lp); });
    std::size_t turn = 0;
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* c = new conn{};
      c->fd = fd;
      c->owner = loops_[turn++ % loops_.size()].get();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c;
      ::epoll_ctl(c->owner->ep, EPOLL_CTL_ADD, fd, &ev);
    }
  }

 private:
  struct conn;
  // One event loop: its connections' reads, and the writes of those whose
  // output grew since its last turn.
  struct loopState {
    int ep = ::epoll_create1(0);
    int wake = ::eventfd(0, EFD_NONBLOCK);
    std::mutex mu;
    std::vector<conn*> dirty;
    loopState() {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = nullptr;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
    }
  };
  struct conn {
    int fd = -1;
    loopState* owner = nullptr;
    std::uint32_t playfield = 0;
    bool joined = false;
    bool later = false;  // joined in the later client layout
    std::mutex mu;       // guards `out`, `written`, `cut` and `listed`: any loop may copy a movement here
    std::string out;
    std::size_t written = 0;       // bytes at the front of `out` already sent
    std::atomic<bool> cut{false};  // fell too far behind: its output and input are dropped
    bool listed = false;           // in its owner's dirty list
    std::string in;
  };

  // Appends to the connection's output; its own loop writes it out, in one
  // write for everything that came meanwhile. A peer past the server's
  // output bound is cut off, as the server does.
  void send(conn& c, const std::uint8_t* p, std::size_t n) {
    bool list = false;
    {
      std::lock_guard lock(c.mu);
      if (c.cut) return;
      if (static_cast<std::int64_t>(c.out.size() - c.written + n) > clientOutputLimit) {
        c.cut = true;
        std::string().swap(c.out);
        c.written = 0;
        // The peer reads the end; what it still sends is read and dropped, so its writes never block.
        ::shutdown(c.fd, SHUT_WR);
        return;
      }
      c.out.append(reinterpret_cast<const char*>(p), n);
      if (!c.listed) list = c.listed = true;
    }
    if (!list) return;
    bool first = false;
    {
      std::lock_guard lock(c.owner->mu);
      first = c.owner->dirty.empty();
      c.owner->dirty.push_back(&c);
    }
    if (first) {
      const std::uint64_t one = 1;
      (void)!::write(c.owner->wake, &one, sizeof one);
    }
  }

  void flush(conn& c) {
    std::lock_guard lock(c.mu);
    c.listed = false;
    if (c.cut) return;
    while (c.written < c.out.size()) {
      const ssize_t w = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w <= 0) break;
      c.written += static_cast<std::size_t>(w);
    }
    // What was sent leaves the front only once it is most of the buffer: a
    // peer that lags does not make every partial write move the whole rest.
    if (c.written == c.out.size()) {
      c.out.clear();
      c.written = 0;
    } else if (c.written > c.out.size() / 2) {
      c.out.erase(0, c.written);
      c.written = 0;
    }
    epoll_event ev{};
    ev.events = c.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT;
    ev.data.ptr = &c;
    ::epoll_ctl(c.owner->ep, EPOLL_CTL_MOD, c.fd, &ev);
  }

  void packet(conn& c, const std::uint8_t* p, std::size_t length, std::size_t padded) {
    const std::uint16_t type = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
    if (type == 1 && length >= 24 && !c.joined) {
      const std::uint32_t id = getU32(std::span(p, length), 20);
      c.playfield = playfields_[(id - 1) % playfields_.size()];
      c.joined = true;
      c.later = static_cast<std::uint16_t>(p[0] << 8 | p[1]) == laterLayoutMark;
      std::unique_lock lock(membersMu_);
      members_[c.playfield].push_back(&c);
    } else if (type == pingType) {
      send(c, p, padded);
    } else if (type == gameType && length >= 36) {
      // The message type after the zero word (classic) or right after the frame header (later).
      const std::uint32_t message = getU32(std::span(p, length), c.later ? 16 : 20);
      if (message == movementMessage) relay(c, p, padded, false);
      // An attack or a cast: the fixed answer is the request itself, to everyone, the sender too.
      else if (message == attackMessage || message == characterActionMessage) relay(c, p, padded, true);
    }
  }

  // Copies a packet to the bots of the sender's playfield.
  void relay(conn& c, const std::uint8_t* p, std::size_t padded, bool toSender) {
    std::shared_lock lock(membersMu_);
    const auto members = members_.find(c.playfield);
    if (members == members_.end()) return;
    for (conn* other : members->second)
      if (toSender || other != &c) send(*other, p, padded);
  }

  void loop(loopState& l) {
    std::vector<epoll_event> events(512);
    std::vector<char> buffer(1 << 16);
    std::vector<conn*> dirty;
    for (;;) {
      const int n = ::epoll_wait(l.ep, events.data(), static_cast<int>(events.size()), -1);
      for (int k = 0; k < n; ++k) {
        if (!events[k].data.ptr) {
          std::uint64_t count = 0;
          (void)!::read(l.wake, &count, sizeof count);
          continue;
        }
        conn& c = *static_cast<conn*>(events[k].data.ptr);
        if (events[k].events & EPOLLOUT) flush(c);
        if (!(events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
        const ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got == 0) {
          // The connection stays listed (a bare server keeps no rules); only its reads end.
          ::epoll_ctl(l.ep, EPOLL_CTL_DEL, c.fd, nullptr);
          continue;
        }
        if (got < 0 || c.cut) continue;
        c.in.append(buffer.data(), static_cast<std::size_t>(got));
        std::size_t at = 0;
        while (c.in.size() - at >= 8) {
          const auto* p = reinterpret_cast<const std::uint8_t*>(c.in.data() + at);
          const std::size_t length = std::size_t{p[6]} << 8 | p[7];
          const std::size_t padded = (length + 3) & ~std::size_t{3};
          if (length < 8 || c.in.size() - at < padded) break;
          packet(c, p, length, padded);
          at += padded;
        }
        c.in.erase(0, at);
      }
      {
        std::lock_guard lock(l.mu);
        dirty.swap(l.dirty);
      }
      for (conn* c : dirty) flush(*c);
      dirty.clear();
    }
  }

  int listener_;
  std::vector<std::unique_ptr<loopState>> loops_;
  std::vector<std::uint32_t> playfields_;
  std::shared_mutex membersMu_;
  std::map<std::uint32_t, std::vector<conn*>> members_;
};

// Forks the bare server (before the bench starts any thread); answers its pid and port.
std::pair<int, int> startBare(const std::vector<std::uint32_t>& playfields) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0)
    throw std::runtime_error("bare listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The server's network threads: max(2, cores).
    const int threads = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
    bareServer(fd, threads, playfields).run();
  }
  ::close(fd);
  return {pid, port};
}

int run(const settings& s) {
  if (const char* b = std::getenv("QV_SERVER_BINARY"); !b || !*b) ::setenv("QV_SERVER_BINARY", QV_SERVER_BUILT, 1);
  // Thousands of sockets on each side.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (error err = loadGameData(embeddedFiles().sub("gamedata"))) {
    fmt::print(stderr, "game data: {}\n", err.message());
    return 1;
  }
  const std::vector<std::uint32_t> playfields = chosenPlayfields(s.playfields);
  fmt::print("{} bots over {} playfield(s), {:.0f} % moving every {} ms, all pinging once a second; {} s window\n",
             s.bots, playfields.size(), s.movers * 100, s.moveEvery, s.seconds);
  if (s.rejoin > 0) fmt::print("returning players rejoin {} a second through the server's window\n", s.rejoin);
  const std::vector<npcPlace> npcs = fightNPCs(s, playfields);
  if (s.fight)
    fmt::print("fighting: {} NPCs stored, every bot attacks, {:.0f} % cast every {} s\n", npcs.size(), s.casters * 100,
               castPeriod / secondNs);

  std::pair<int, int> bare{-1, 0};
  if (s.bare) bare = startBare(playfields);

  if (s.server) {
    testing::tempDir dir;
    fmt::print("seeding {} characters ...\n", s.bots);
    seed(dir.path() / "run" / "data", s, playfields, npcs);
    const testing::serverPorts ports = testing::serverPorts::pick();
    const auto started = steady::now();
    testing::serverProcess server(dir.path() / "run", ports.args());
    if (!server.waitListening(300s)) {
      fmt::print(stderr, "the server did not start:\n{}\n", server.output());
      return 1;
    }
    fmt::print("server listening after {:.0f} ms (load {})\n",
               std::chrono::duration<double, std::milli>(steady::now() - started).count(), loadAverage());
    const auto connect = [&](bot& b) -> std::string {
      if (std::string failure = login(ports.login, b.index, b.listMs); !failure.empty()) return failure;
      return startJoin(b, ports.world, sourceOf(b.index)) ? std::string() : std::string("world connect");
    };
    const std::size_t logFrom = server.output().size();
    std::size_t windowFrom = logFrom, windowTo = logFrom;
    std::optional<probeRun> probes;
    if (s.probes) probes.emplace(s, ports.login, ports.world, server);
    std::optional<rejoinFlood> flood;
    if (s.rejoin > 0) flood.emplace(s, ports.login, ports.world);
    std::optional<logoutRun> logouts;
    if (s.logouts > 0) {
      logouts.emplace(s, ports.login, ports.world);
      const std::int64_t wave = logouts->start() + static_cast<std::int64_t>(s.waveAfter) * secondNs;
      fmt::print("logouts: {} countdowns started; the wave starts in {} s (load {})\n", s.logouts, s.waveAfter,
                 loadAverage());
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<std::int64_t>(0, wave - nowNanos())));
    }
    const auto window = [&](bool starts) {
      (starts ? windowFrom : windowTo) = server.output().size();
      if (flood) starts ? flood->start() : flood->windowEnds();
      if (!probes) return;
      if (starts) probes->start();
      else probes->windowEnds();
    };
    const outcome o = drive(s, playfields, npcs, false, server.pid(), connect, s.loginThreads, window);
    if (flood) flood->finish();
    if (probes) probes->finish();
    if (logouts) logouts->finish();
    const std::string log = server.output();
    const slowLines joins = countSlowLines(log.substr(0, windowFrom), logFrom);
    const slowLines measured = countSlowLines(log.substr(0, windowTo), windowFrom);
    print("server", s, o);
    if (probes) probes->report();
    if (flood) flood->report();
    if (logouts) logouts->report();
    fmt::print("server  joins: slow steps (ran 100 ms or more) {}; late starts only {}\n",
               describe(joins.slow, joins.longest), describe(joins.late));
    fmt::print("server  window: slow steps (ran 100 ms or more) {}; late starts only {}  (load {})\n",
               describe(measured.slow, measured.longest), describe(measured.late), loadAverage());
    server.sendSignal(SIGINT);
    const auto ended = server.wait(120s);
    if (!ended) {
      fmt::print(stderr, "the server did not stop in time\n");
    } else {
      // A sanitizer build's reports go to its standard error.
      const std::string out = server.output();
      int reports = 0;
      for (auto at = out.find("WARNING: ThreadSanitizer"); at != std::string::npos;
           at = out.find("WARNING: ThreadSanitizer", at + 1))
        ++reports;
      fmt::print("server stopped: {} {}; ThreadSanitizer reports: {}\n", ended->status ? "status" : "signal",
                 ended->status ? *ended->status : ended->signal.value_or(-1), reports);
      for (const std::string& line : testing::lines(out))
        if (line.starts_with("SUMMARY: ThreadSanitizer")) fmt::print("  {}\n", line);
    }
  }
  if (s.bare) {
    const auto connect = [&](bot& b) -> std::string {
      return startJoin(b, bare.second, "") ? std::string() : std::string("bare connect");
    };
    const outcome o = drive(s, playfields, npcs, true, bare.first, connect, 8, [](bool) {});
    print("bare", s, o);
    fmt::print("bare    (load {})\n", loadAverage());
    ::kill(bare.first, SIGKILL);
    ::waitpid(bare.first, nullptr, 0);
  }
  return 0;
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
  // Lines as they come, also into a file: a long run shows how it goes.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  qv::settings s;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--fight" || flag == "--probes") {
      (flag == "--fight" ? s.fight : s.probes) = true;
      --i;
      continue;
    }
    const std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (flag == "--bots") s.bots = std::atoi(v.c_str());
    else if (flag == "--npcs") s.npcs = std::atoi(v.c_str());
    else if (flag == "--casters") s.casters = std::atof(v.c_str());
    else if (flag == "--playfields") s.playfields = std::atoi(v.c_str());
    else if (flag == "--seconds") s.seconds = std::atoi(v.c_str());
    else if (flag == "--movers") s.movers = std::atof(v.c_str());
    else if (flag == "--move-every") s.moveEvery = std::atoi(v.c_str());
    else if (flag == "--rejoin") s.rejoin = std::atof(v.c_str());
    else if (flag == "--join-timeout") s.joinTimeout = std::atoi(v.c_str());
    else if (flag == "--logouts") s.logouts = std::atoi(v.c_str());
    else if (flag == "--wave-after") s.waveAfter = std::atoi(v.c_str());
    else if (flag == "--only" && (v == "server" || v == "bare")) {
      s.server = v == "server";
      s.bare = v == "bare";
    } else {
      fmt::print(stderr,
                 "usage: {} [--bots N] [--playfields N] [--seconds N] [--movers F] [--join-timeout N] "
                 "[--only server|bare] [--fight] [--npcs N] [--casters F] [--probes] [--move-every MS] "
                 "[--rejoin R] [--logouts N] [--wave-after S]\n",
                 argv[0]);
      return 2;
    }
  }
  if (s.bots < 1 || s.bots + qv::extraCharacters(s) > 62'000 || s.playfields < 1 || s.seconds < 1 || s.moveEvery < 1 ||
      s.rejoin < 0 || s.logouts < 0 || s.waveAfter < 0)
    return 2;
  return qv::run(s);
}
