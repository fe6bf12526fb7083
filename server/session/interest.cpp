#include "session/interest.hpp"
#include "stats/stat_ids.hpp"
#include "protocol/message_types.hpp"

#include "combat/nano_casts.hpp"
#include "gamedata/npc_scripts.hpp"
#include "movement/follow_replay.hpp"
#include "movement/integration.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "session/character_packets.hpp"
#include "world/character_stats.hpp"
#include "world/combat_outbox.hpp"
#include "world/fight_interest.hpp"
#include "combat/combat_packets.hpp"
#include "item_rules/corpse_loot.hpp"
#include "item_rules/item_packets.hpp"
#include "world/npc_activity.hpp"
#include "world/npc_state.hpp"
#include "world/follow_packets.hpp"
#include "npc_rules/npc_packets.hpp"
#include "world/output.hpp"
#include "world/zone_runtime.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace qv {

namespace {

// Characters come into view within 180 units and leave it beyond 200; the
// margin keeps a character near the edge from flickering in and out.
constexpr double showRange = 180.0 * 180.0;
constexpr double keepRange = 200.0 * 200.0;
// Grid cells as wide as the keep range, so that any two characters within
// the show range stand in the same or in neighbouring cells.
constexpr double cellSize = 200;

// The horizontal squared distance, in double precision; NaN when a position
// is not a number.
double horizontalSquared(const vec3& a, const vec3& b) {
  const double dx = static_cast<double>(a[0]) - b[0];
  const double dz = static_cast<double>(a[2]) - b[2];
  return dx * dx + dz * dz;
}

// Written as negations so that NaN counts as far.
bool beyond(double squared, double range) { return !(squared <= range); }

void add(gameMessages& out, std::vector<std::uint8_t> message) {
  // A builder may have nothing to say.
  if (!message.empty()) out.push_back(std::move(message));
}

void add(gameMessages& out, gameMessages messages) {
  for (auto& m : messages) add(out, std::move(m));
}

std::shared_ptr<character> characterOf(const server& zone, std::uint32_t id) {
  auto it = zone.characters.find(id);
  return it == zone.characters.end() ? nullptr : it->second;
}

std::shared_ptr<worldClient> clientOf(const server& zone, std::uint32_t id) {
  auto it = zone.clients.find(id);
  return it == zone.clients.end() ? nullptr : it->second;
}

// A copy of `c` moved on to `now`, unless it follows someone (the follow
// step places a follower, not its own motion).
character predicted(const server& zone, const character& c, wallTime now) {
  character copy = c;
  if (copy.followTarget == 0) advanceMovement(movementTablesOf(zone), copy, now);
  return copy;
}

// Where `c` stands at `now`, as `predicted` places it; a character whose
// motion moves nothing is not copied.
vec3 predictedAt(const server& zone, const character& c, wallTime now) {
  if (c.followTarget != 0 || advanceStampsOnly(movementTablesOf(zone), c)) return c.position;
  return predicted(zone, c, now).position;
}

bool sees(const worldClient& client, std::uint32_t player) {
  return player == client.id || client.players.contains(player);
}

// An NPC the player can talk to.
bool offersDialogue(const character& npc) {
  static constexpr std::array<std::string_view, 3> fixed = {"4604/district/0/fixed/0", "4604/district/0/fixed/1",
                                                            "4604/district/0/fixed/19"};
  if (npcScript(npc.npcDefinitionID) != nullptr) return true;
  for (std::string_view id : fixed) {
    if (npc.npcDefinitionID == id) return true;
  }
  return false;
}

std::vector<std::uint8_t> u32Body(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> body(4 * words.size());
  std::size_t at = 0;
  for (std::uint32_t w : words) {
    putU32(body, at, w);
    at += 4;
  }
  return body;
}

struct cellKey {
  std::uint32_t playfield = 0;
  std::int64_t x = 0;
  std::int64_t z = 0;
  bool operator==(const cellKey&) const = default;
};

struct cellHash {
  std::size_t operator()(const cellKey& k) const {
    std::uint64_t h = k.playfield;
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(k.x);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(k.z);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// The cell index of a coordinate, the floor taken on the double quotient;
// clamped so that positions far out share edge cells instead of overflowing.
std::int64_t cellIndex(float coordinate) {
  constexpr double edge = 1e15;
  const double q = std::floor(static_cast<double>(coordinate) / cellSize);
  return static_cast<std::int64_t>(std::clamp(q, -edge, edge));
}

struct gridEntry {
  std::shared_ptr<worldClient> client;
  std::shared_ptr<character> player;
};

using playerGrid = std::unordered_map<cellKey, std::vector<gridEntry>, cellHash>;

bool finiteHorizontal(const vec3& p) { return std::isfinite(p[0]) && std::isfinite(p[2]); }

playerGrid buildGrid(const server& zone) {
  playerGrid grid;
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->ready) continue;
    auto player = characterOf(zone, client->id);
    // A position that is not a number is never within range of anyone.
    if (!player || !finiteHorizontal(player->position)) continue;
    grid[cellKey{player->playfield, cellIndex(player->position[0]), cellIndex(player->position[2])}].push_back(
        {client, player});
  }
  return grid;
}

void queueAll(combatOutbox& outbox, const std::shared_ptr<worldClient>& client, gameMessages messages) {
  for (auto& m : messages) {
    if (!m.empty()) queuePacket(outbox, client, sharePacket(std::move(m)));
  }
}

void queueAll(combatOutbox& outbox, const std::shared_ptr<worldClient>& client, const packedMessages& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto m = messages[i];
    queuePacket(outbox, client, sharePacket(std::vector<std::uint8_t>(m.begin(), m.end())));
  }
}

// What `playerSnapshot` shows of a player, the same for every client.
void snapshotMessages(server& zone, const character& shown, wallTime now, packedMessages& out);

packedMessages snapshotOf(server& zone, worldClient& client, const character& shown, wallTime now) {
  packedMessages out;
  playerSnapshot(zone, client, shown, now, out);
  return out;
}

// The fights by character, as `fightsNow` lists them (each fight under its
// fighter and its target), in one flat table made without a node, list or
// sort per fighter: a pass tells a client only of the few fights of what it
// newly sees. Taken once for a pass that changes no fight.
class fightTable {
 public:
  explicit fightTable(const server& zone) {
    slots_.assign(std::bit_ceil(4 * zone.fighting.size() + 4), slot{});
    links_.reserve(2 * zone.fighting.size());
    for (const auto& [key, fighter] : zone.fighting) {
      if (!fighter) continue;
      add(fighter->id, key);
      if (fighter->fighting != fighter->id) add(fighter->fighting, key);
    }
  }

  // The fights of `seen` alone, for `combatInterest` (which orders them).
  zoneFights of(const std::set<std::uint32_t>& seen) const {
    zoneFights out;
    for (std::uint32_t id : seen) {
      const slot& s = slots_[find(id)];
      if (s.head == none) continue;
      auto& keys = out.byCharacter[id];
      for (std::uint32_t at = s.head; at != none; at = links_[at].next) keys.push_back(links_[at].key);
    }
    return out;
  }

 private:
  static constexpr std::uint32_t none = UINT32_MAX;
  struct slot {
    std::uint32_t id = 0;
    std::uint32_t head = none;  // the first of its links; none: a free slot
  };
  struct link {
    std::uint32_t key = 0;
    std::uint32_t next = none;
  };

  // The slot of `id`, or the free one where it would go.
  std::size_t find(std::uint32_t id) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = static_cast<std::size_t>((std::uint64_t{id} * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    while (slots_[at].head != none && slots_[at].id != id) at = (at + 1) & mask;
    return at;
  }
  void add(std::uint32_t id, std::uint32_t key) {
    slot& s = slots_[find(id)];
    links_.push_back({key, s.head});
    s = {id, static_cast<std::uint32_t>(links_.size() - 1)};
  }

  std::vector<slot> slots_;  // at most a quarter full
  std::vector<link> links_;
};

// Whether a player shown to a client is to be forgotten now.
bool outOfView(const server& zone, const character& self, std::uint32_t id) {
  auto other = clientOf(zone, id);
  if (!other || !other->ready) return true;
  auto player = characterOf(zone, id);
  if (!player || player->playfield != self.playfield) return true;
  return beyond(horizontalSquared(player->position, self.position), keepRange);
}

// The refresh over the viewer index: only the pairs that can have changed
// since the last refresh are judged, by the same rules and into the same
// messages, in the same order, as a look at every pair would give.
struct liveClient {
  std::uint32_t key = 0;
  std::shared_ptr<worldClient> client;
  std::shared_ptr<character> self;  // the client's character
  viewedState state;
  bool inGrid = false;        // a ready client whose character stands somewhere finite
  bool viewer = false;        // ready, loaded and with a character: its view is kept
  bool moved = false;         // its state differs from the last refresh
  bool whole = false;         // everything it shows is judged again
  std::uint64_t shows = 0;    // the round of judgeAround whose player this client shows
  std::uint64_t shownTo = 0;  // the whole viewer (by its round) that shows this client's player
  std::int64_t cx = 0, cz = 0;
  std::vector<std::uint32_t> gone;
  std::vector<std::pair<int, std::uint32_t>> fresh;  // (cell order around the viewer, key)
};

std::uint32_t bitsOf(float v) { return std::bit_cast<std::uint32_t>(v); }

// Where `other`'s cell lies among the nine around `self`'s, in the order the
// cells are looked at (x outer, z inner); -1 when not among them.
int cellOrder(const liveClient& self, const liveClient& other) {
  if (other.self->playfield != self.self->playfield) return -1;
  const std::int64_t dx = other.cx - self.cx, dz = other.cz - self.cz;
  if (dx < -1 || dx > 1 || dz < -1 || dz > 1) return -1;
  return static_cast<int>((dx + 1) * 3 + (dz + 1));
}

void refreshIndexed(server& zone, wallTime now) {
  viewerIndex& index = zone.viewers;
  // By ascending key, as the table and the memory of the last refresh hold them.
  std::vector<liveClient> live;
  live.reserve(zone.clients.size());
  auto last = index.refreshed.begin();
  for (const auto& [key, client] : zone.clients) {
    liveClient e;
    e.key = key;
    e.client = client;
    if (client) {
      e.self = characterOf(zone, client->id);
      e.state.client = client.get();
      e.state.ready = client->ready;
      e.state.loading = client->loading;
    }
    if (e.self) {
      e.state.self = e.self.get();
      e.state.playfield = e.self->playfield;
      e.state.x = bitsOf(e.self->position[0]);
      e.state.z = bitsOf(e.self->position[2]);
    }
    e.inGrid = client && client->ready && e.self && finiteHorizontal(e.self->position);
    e.viewer = client && client->ready && !client->loading && e.self;
    if (e.inGrid) {
      e.cx = cellIndex(e.self->position[0]);
      e.cz = cellIndex(e.self->position[2]);
    }
    while (last != index.refreshed.end() && last->first < key) ++last;
    e.moved = last == index.refreshed.end() || last->first != key || !(last->second == e.state);
    e.whole = e.moved;
    if (client) client->viewSlot = live.size();
    live.push_back(std::move(e));
  }
  const auto slotFor = [&](std::uint32_t id) -> liveClient* {
    const auto it =
        std::lower_bound(live.begin(), live.end(), id, [](const liveClient& e, std::uint32_t k) { return e.key < k; });
    return it == live.end() || it->key != id ? nullptr : &*it;
  };
  // Whether `v` may judge a pair without judging everything it shows.
  const auto partial = [](const liveClient& v) { return v.viewer && !v.whole; };

  // Changes to the sets made elsewhere (a join, a removal) since the last refresh.
  std::vector<std::pair<liveClient*, std::uint32_t>> pairs;
  for (const viewChange& c : index.takeChanges()) {
    liveClient* v = slotFor(c.key);
    if (!v || v->client.get() != c.client) continue;
    if (c.whole) {
      v->whole = true;
    } else {
      pairs.emplace_back(v, c.shown);
    }
  }

  // The same grid as a look at every pair builds.
  std::unordered_map<cellKey, std::vector<std::size_t>, cellHash> grid;
  for (std::size_t i = 0; i < live.size(); ++i) {
    if (live[i].inGrid) grid[cellKey{live[i].self->playfield, live[i].cx, live[i].cz}].push_back(i);
  }
  // outOfView of one pair, over what was gathered (`o` is the shown player's
  // entry: the clients are keyed by their character's id).
  const auto leavesFrom = [](const liveClient& v, const liveClient* o) {
    if (!o || !o->client || !o->client->ready) return true;
    const character* player = o->self.get();
    if (!player || player->playfield != v.self->playfield) return true;
    return beyond(horizontalSquared(player->position, v.self->position), keepRange);
  };
  const auto leaves = [&](const liveClient& v, std::uint32_t id) { return leavesFrom(v, slotFor(id)); };
  const auto comes = [&](liveClient& v, const liveClient& o) {
    if (!o.inGrid || o.client == v.client || !finiteHorizontal(v.self->position)) return;
    if (sees(*v.client, o.self->id)) return;
    const int order = cellOrder(v, o);
    if (order < 0 || beyond(horizontalSquared(o.self->position, v.self->position), showRange)) return;
    v.fresh.emplace_back(order, o.key);
  };

  // Viewers judged whole: every shown player and the nine cells around. The
  // walk over what it shows marks those players, so that the cells need no
  // look into its set (the clients are keyed by their character's id).
  std::uint64_t wholeRound = 0;
  for (liveClient& v : live) {
    if (!v.viewer || !v.whole) continue;
    ++wholeRound;
    for (std::uint32_t shown : v.client->players) {
      liveClient* o = slotFor(shown);
      if (o) o->shownTo = wholeRound;
      if (leavesFrom(v, o)) v.gone.push_back(shown);
    }
    if (!finiteHorizontal(v.self->position)) continue;
    const std::int64_t cx = cellIndex(v.self->position[0]);
    const std::int64_t cz = cellIndex(v.self->position[2]);
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      for (std::int64_t dz = -1; dz <= 1; ++dz) {
        const auto cell = grid.find(cellKey{v.self->playfield, cx + dx, cz + dz});
        if (cell == grid.end()) continue;
        for (std::size_t i : cell->second) {
          const liveClient& o = live[i];
          if (o.client == v.client || o.self->id == v.client->id || o.shownTo == wholeRound) continue;
          if (beyond(horizontalSquared(o.self->position, v.self->position), showRange)) continue;
          v.fresh.emplace_back(static_cast<int>((dx + 1) * 3 + (dz + 1)), o.key);
        }
      }
    }
  }

  // Players that moved or changed (or left): their viewers and the clients
  // around them judge that one pair.
  std::uint64_t round = 0;
  const auto judgeAround = [&](std::uint32_t id, const liveClient* d) {
    ++round;
    const liveClient* shown = slotFor(id);
    for (worldClient* w : index.playerViewers(id)) {
      if (w->viewSlot >= live.size() || live[w->viewSlot].client.get() != w) continue;
      liveClient& v = live[w->viewSlot];
      v.shows = round;
      if (partial(v) && leavesFrom(v, shown)) v.gone.push_back(id);
    }
    if (!d || !d->inGrid) return;
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      for (std::int64_t dz = -1; dz <= 1; ++dz) {
        const auto cell = grid.find(cellKey{d->self->playfield, d->cx + dx, d->cz + dz});
        if (cell == grid.end()) continue;
        for (std::size_t i : cell->second) {
          // A client the index lists as showing the player already sees it:
          // no look into its set (a crowd's movers would cost one per pair).
          if (partial(live[i]) && live[i].shows != round) comes(live[i], *d);
        }
      }
    }
  };
  for (const liveClient& d : live) {
    if (d.moved && d.client) judgeAround(d.client->id, &d);
  }
  for (const auto& [key, state] : index.refreshed) {
    if (!slotFor(key)) judgeAround(key, nullptr);
  }
  for (auto& [v, shown] : pairs) {
    if (!partial(*v)) continue;
    if (v->client->players.contains(shown)) {
      if (leaves(*v, shown)) v->gone.push_back(shown);
    } else if (liveClient* o = slotFor(shown)) {
      comes(*v, *o);
    }
  }

  // Who attacks and follows each player forgotten below, found once per
  // player (the messages change no fight or follow); the followers from the
  // clients gathered above, in the table's order.
  std::unordered_map<std::uint32_t, std::vector<std::shared_ptr<character>>> followersOf;
  std::unordered_map<std::uint32_t, playerWatchers> watchers;
  const auto watchersFor = [&](std::uint32_t player) -> const playerWatchers& {
    auto it = watchers.find(player);
    if (it != watchers.end()) return it->second;
    if (watchers.empty()) {
      for (const liveClient& e : live) {
        if (e.client && e.self && e.self->followTarget != 0) followersOf[e.self->followTarget].push_back(e.self);
      }
    }
    const auto f = followersOf.find(player);
    return watchers
        .emplace(player, watchersOf(zone, player,
                                    f == followersOf.end() ? std::vector<std::shared_ptr<character>>{} : f->second))
        .first->second;
  };

  combatOutbox outbox;
  // A player's snapshot is the same for every client it is shown to, and
  // nothing below changes a character: each is built once, at its first
  // showing, and its packets are shared by every client that newly sees it
  // (a crowd's joins show each newcomer to everybody).
  std::vector<std::vector<sharedPacket>> snapshots(live.size());
  const auto show = [&](const liveClient& v, const liveClient& o) {
    worldClient& client = *v.client;
    client.players.insert(o.self->id);
    client.absorbedBonuses.erase(o.self->id);
    auto& packets = snapshots[static_cast<std::size_t>(&o - live.data())];
    if (packets.empty()) {
      packedMessages built;
      snapshotMessages(zone, *o.self, now, built);
      packets.reserve(built.size());
      for (std::size_t i = 0; i < built.size(); ++i)
        packets.push_back(sharePacket(std::vector<std::uint8_t>(built[i].begin(), built[i].end())));
    }
    for (const auto& p : packets) queuePacket(outbox, v.client, p);
  };

  // The fights and follows, taken at their first need: the messages change neither.
  std::optional<fightTable> fights;
  std::optional<zoneFollowers> followers;

  // The messages, client by client in the table's order, as the full look sends them.
  index.refreshing = true;
  for (liveClient& v : live) {
    if (!v.viewer || (v.gone.empty() && v.fresh.empty())) continue;
    worldClient& client = *v.client;
    std::sort(v.gone.begin(), v.gone.end());
    v.gone.erase(std::unique(v.gone.begin(), v.gone.end()), v.gone.end());
    for (std::uint32_t shown : v.gone)
      queueAll(outbox, v.client, forgetPlayer(zone, client, shown, watchersFor(shown)));
    std::sort(v.fresh.begin(), v.fresh.end());
    std::set<std::uint32_t> newlySeen;
    for (const auto& [order, key] : v.fresh) {
      const liveClient& o = *slotFor(key);
      if (sees(client, o.self->id)) continue;
      newlySeen.insert(o.self->id);
      show(v, o);
    }
    if (!newlySeen.empty()) {
      if (!fights) fights.emplace(zone);
      if (!followers) followers = followersNow(zone);
      queueAll(outbox, v.client, playerMovementReplay(zone, client, now, &newlySeen));
      queueAll(outbox, v.client, combatInterest(zone, client, newlySeen, fights->of(newlySeen)));
      queueAll(outbox, v.client, playerFollowReplay(zone, client, &newlySeen, *followers));
    }
  }
  index.refreshing = false;
  index.refreshed.clear();
  for (const liveClient& e : live) index.refreshed.emplace_back(e.key, e.state);
  sendCombatUpdates(zone, outbox);
}

// Every pair looked at: used while some client of the zone is outside the
// viewer index (a fixture that fills the tables by hand).
void refreshAllPairs(server& zone, wallTime now) {
  const playerGrid grid = buildGrid(zone);
  combatOutbox outbox;
  // Found once per forgotten player: the messages change no fight or follow.
  std::unordered_map<std::uint32_t, playerWatchers> watchers;
  const auto watchersFor = [&](std::uint32_t player) -> const playerWatchers& {
    auto it = watchers.find(player);
    if (it == watchers.end()) it = watchers.emplace(player, watchersOf(zone, player)).first;
    return it->second;
  };
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->ready || client->loading) continue;
    auto self = characterOf(zone, client->id);
    if (!self) continue;

    std::vector<std::uint32_t> gone;
    for (std::uint32_t shown : client->players) {
      if (outOfView(zone, *self, shown)) gone.push_back(shown);
    }
    for (std::uint32_t shown : gone) queueAll(outbox, client, forgetPlayer(zone, *client, shown, watchersFor(shown)));

    std::set<std::uint32_t> newlySeen;
    if (finiteHorizontal(self->position)) {
      const std::int64_t cx = cellIndex(self->position[0]);
      const std::int64_t cz = cellIndex(self->position[2]);
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          auto cell = grid.find(cellKey{self->playfield, cx + dx, cz + dz});
          if (cell == grid.end()) continue;
          for (const gridEntry& e : cell->second) {
            // The snapshot enters the id at once, so a cell met twice (at
            // the clamped edges) shows nobody twice.
            if (e.client == client || sees(*client, e.player->id)) continue;
            if (beyond(horizontalSquared(e.player->position, self->position), showRange)) continue;
            newlySeen.insert(e.player->id);
            queueAll(outbox, client, snapshotOf(zone, *client, *e.player, now));
          }
        }
      }
    }
    if (!newlySeen.empty()) {
      queueAll(outbox, client, playerMovementReplay(zone, *client, now, &newlySeen));
      queueAll(outbox, client, combatInterest(zone, *client, &newlySeen));
      queueAll(outbox, client, playerFollowReplay(zone, *client, &newlySeen));
    }
  }
  sendCombatUpdates(zone, outbox);
}

}  // namespace

void refreshPlayerInterest(server& zone, wallTime now) {
  bool keyed = viewersComplete(zone);
  for (const auto& [key, client] : zone.clients) {
    if (client && client->id != key) keyed = false;
  }
  if (keyed) {
    refreshIndexed(zone, now);
    return;
  }
  // What the indexed refresh remembers would be out of date by its next run.
  zone.viewers.refreshed.clear();
  (void)zone.viewers.takeChanges();
  refreshAllPairs(zone, now);
}

void playerSnapshot(server& zone, worldClient& client, const character& shown, wallTime now, packedMessages& out) {
  client.players.insert(shown.id);
  client.absorbedBonuses.erase(shown.id);
  snapshotMessages(zone, shown, now, out);
}

namespace {

void snapshotMessages(server& zone, const character& shown, wallTime now, packedMessages& out) {
  // Most players in view stand still: a copy moved on would differ at most in
  // its movement's update time, which no message reads, and copying the whole
  // character (inventory, maps, strings) would be most of a snapshot's work.
  std::optional<character> moved;
  if (shown.followTarget == 0 && !advanceStampsOnly(movementTablesOf(zone), shown)) {
    moved = predicted(zone, shown, now);
  }
  const character& copy = moved ? *moved : shown;
  // Moving changes no base stat: the copy's are the character's.
  const characterStats base = baseStats(*zone.statTables, shown);

  characterPacket(zone, copy, base, out);
  characterTitlePacket(shown, out);
  // A player still loading its playfield has no stats or gear to show yet.
  auto own = clientOf(zone, shown.id);
  if (!own || !own->loading) {
    playerCombatStatPackets(zone, shown, base, out);
    out.add(equippedItemPackets(zone, shown));
    out.add(activeNanoPackets(shown, now));
  }
  out.add(petMembershipPackets(shown));
  if (shown.health == 0) out.add(deathPacket(shown));
  out.message(characterReadyMessage, characterIdentity, shown.id);
}

// The NPCs near `at` on `playfield`, cell by cell as `nearbyNPCs` walks them.
template <typename Visit>
void walkNPCsNear(const server& zone, std::uint32_t playfield, vec3 at, Visit&& visit) {
  constexpr float limit = 1e18f;
  if (!(std::fabs(at[0]) < limit) || !(std::fabs(at[2]) < limit)) return;
  const npcCell centre = npcCellOf(playfield, at);
  for (std::int64_t dx = -1; dx <= 1; ++dx) {
    for (std::int64_t dz = -1; dz <= 1; ++dz) {
      auto cell = zone.npcCells.find(npcCell{playfield, centre.x + dx, centre.z + dz});
      if (cell == zone.npcCells.end()) continue;
      for (const auto& [id, npc] : cell->second) {
        if (npc) visit(id, npc);
      }
    }
  }
}

// Whether a shown NPC leaves the view of a client whose character stands on
// `playfield` with its reference point at `at`.
bool npcLeavesView(const character* npc, std::uint32_t playfield, const vec3& at) {
  return !npc || npc->playfield != playfield || beyond(horizontalSquared(npc->position, at), keepRange);
}

// The removals of `gone` (in id order) from the client's view.
void forgetNPCs(server& zone, worldClient& client, const std::vector<std::uint32_t>& gone, gameMessages& out) {
  for (std::uint32_t id : gone) {
    add(out, messagePacket(removalMessage, characterIdentity, id));
    auto npc = characterOf(zone, id);
    if (npc && npc->corpse) add(out, messagePacket(removalMessage, corpseIdentity, id));
    client.npcs.erase(id);
    if (client.lootCorpse == id) closeLootWindow(client);
  }
}

// The fights and follows of the zone, taken once at their first need in a
// pass over many clients' NPC views (which changes neither).
struct npcPassTables {
  std::optional<fightTable> fights;
  std::optional<zoneFollowers> followers;
};

// Shows `candidates`, in the order found, to the client.
void showNPCs(server& zone, worldClient& client, const std::vector<std::shared_ptr<character>>& candidates,
              wallTime now, gameMessages& out, npcPassTables* pass = nullptr) {
  std::set<std::uint32_t> newlySeen;
  for (const auto& npc : candidates) {
    client.npcs.insert(npc->id);
    newlySeen.insert(npc->id);
    if (npc->corpse) {
      add(out, corpsePacket(zone, *npc));
    } else {
      add(out, keptCharacterPacket(zone, *npc));
      add(out, equippedItemPackets(zone, *npc));
      if (offersDialogue(*npc)) {
        add(out, characterStatPacket(npc->id, talkableStat, 1));
      }
      if (npc->pet) {
        const std::uint32_t owner = npc->pet->owner;
        add(out, messagePacket(petMembershipMessage, characterIdentity, owner, u32Body({characterIdentity, npc->id})));
        if (auto o = characterOf(zone, owner)) add(out, petCounterPacket(*o));
      }
      if (npc->combatProfile) add(out, npcCombatPacket(*npc));
      add(out, activeNanoPackets(*npc, now));
      if (npc->health == 0) add(out, deathPacket(*npc));
    }
    if (npc->pet && npc->followTarget != 0 && !npc->pet->paused && sees(client, npc->followTarget)) {
      add(out, petFollowPacket(*npc, npc->followTarget));
    } else if (npc->motion && npc->motion->moving) {
      add(out, npcRoutePacket(*npc, npc->position));
    }
  }
  if (client.ready && !newlySeen.empty()) {
    if (!pass) {
      add(out, combatInterest(zone, client, &newlySeen));
      add(out, playerFollowReplay(zone, client, &newlySeen));
      return;
    }
    if (!pass->fights) pass->fights.emplace(zone);
    add(out, combatInterest(zone, client, newlySeen, pass->fights->of(newlySeen)));
    if (!pass->followers) pass->followers = followersNow(zone);
    add(out, playerFollowReplay(zone, client, &newlySeen, *pass->followers));
  }
}

// A look at everything the client shows and every NPC in the nine cells
// around `at`: the shown ones walked beside the zone's characters (both in
// id order), the cells as `nearbyNPCs` walks them.
gameMessages judgeWholeNPCView(server& zone, worldClient& client, const character& self, const vec3& at, wallTime now,
                               npcPassTables* pass = nullptr) {
  gameMessages out;
  std::vector<std::uint32_t> gone;
  auto live = zone.characters.begin();
  for (std::uint32_t id : client.npcs) {
    // Shown ids lie close together among the characters: a few steps, else a search.
    for (int step = 0; step < 8 && live != zone.characters.end() && live->first < id; ++step) ++live;
    if (live != zone.characters.end() && live->first < id) live = zone.characters.lower_bound(id);
    const character* npc = live != zone.characters.end() && live->first == id ? live->second.get() : nullptr;
    if (npcLeavesView(npc, self.playfield, at)) gone.push_back(id);
  }
  forgetNPCs(zone, client, gone, out);
  std::vector<std::shared_ptr<character>> candidates;
  walkNPCsNear(zone, self.playfield, at, [&](std::uint32_t id, const std::shared_ptr<character>& npc) {
    if (!client.npcs.contains(id) && !beyond(horizontalSquared(npc->position, at), showRange)) {
      candidates.push_back(npc);
    }
  });
  showNPCs(zone, client, candidates, now, out, pass);
  return out;
}

}  // namespace

gameMessages updateNPCInterest(server& zone, worldClient& client, wallTime now) {
  auto self = characterOf(zone, client.id);
  if (!self) return {};
  const vec3 at = predictedAt(zone, *self, now);
  return judgeWholeNPCView(zone, client, *self, at, now);
}

// What the last refresh of many clients' NPC views saw: each client judged
// (against what) and each character of the zone and entry of the NPC index.
struct npcInterestMemory {
  struct viewer {
    std::weak_ptr<worldClient> client;
    const character* self = nullptr;
    std::uint32_t playfield = 0;
    std::uint32_t x = 0, z = 0;  // the reference point's horizontal bits
    std::uint64_t revision = 0;  // of the client's shown NPCs, after the refresh
    std::uint64_t round = 0;
  };
  // One id as the zone held it: its character and its index entry.
  struct held {
    const character* live = nullptr;
    std::uint32_t playfield = 0;
    std::uint32_t x = 0, z = 0;
    const character* indexed = nullptr;
    npcCell cell;
    std::uint32_t ix = 0, iz = 0;
    bool operator==(const held&) const = default;
  };
  std::unordered_map<const worldClient*, viewer> viewers;
  // By ascending id; `next` and `indexed` are the pass's scratch, kept so that
  // a crowd's thousands of entries take no allocation per pass.
  std::vector<std::pair<std::uint32_t, held>> ids, next;
  struct indexEntry {
    std::uint32_t id = 0;
    std::uint32_t order = 0;  // among the index's entries, cell by cell
    const std::shared_ptr<character>* npc = nullptr;
    const npcCell* cell = nullptr;
  };
  std::vector<indexEntry> indexed;
  std::uint64_t round = 0;
  // The viewer bits of the changed NPCs, kept for the next pass: a crowd's
  // are hundreds of kilobytes, fresh pages at every pass otherwise.
  std::vector<std::uint64_t> shownBits;
};

namespace {

// An id whose character or index entry changed since the last refresh.
struct changedNPC {
  std::uint32_t id = 0;
  const character* live = nullptr;
  std::shared_ptr<character> indexed;  // absent when not in the index
  npcCell cell;
};

// Compares the zone with the memory of the last refresh, keeping the new
// picture: the ids that changed, came or went. An id whose index entry is not
// its live character, or lies in another playfield, counts as changed every
// time: a look at every pair judges the two apart.
std::vector<changedNPC> npcChangesSince(server& zone, npcInterestMemory& memory) {
  using held = npcInterestMemory::held;
  // The index's entries by id; should an id stand in two cells, its picture
  // is the last cell's and its entry the first's.
  auto& indexed = memory.indexed;
  indexed.clear();
  for (const auto& [cell, members] : zone.npcCells) {
    for (const auto& [id, npc] : members) {
      if (npc) indexed.push_back({id, static_cast<std::uint32_t>(indexed.size()), &npc, &cell});
    }
  }
  std::sort(indexed.begin(), indexed.end(),
            [](const auto& a, const auto& b) { return a.id != b.id ? a.id < b.id : a.order < b.order; });

  // The picture now, by ascending id: the characters merged with the index.
  auto& now = memory.next;
  now.clear();
  now.reserve(std::max(memory.ids.size(), zone.characters.size()) + 16);
  auto entry = indexed.begin();
  const auto addIndexed = [&](held& h, std::uint32_t id) {
    for (; entry != indexed.end() && entry->id == id; ++entry) {
      const character& npc = **entry->npc;
      h.indexed = &npc;
      h.cell = *entry->cell;
      h.ix = bitsOf(npc.position[0]);
      h.iz = bitsOf(npc.position[2]);
    }
  };
  const auto indexedOnly = [&](std::uint32_t below) {
    while (entry != indexed.end() && entry->id < below) {
      now.emplace_back(entry->id, held{});
      addIndexed(now.back().second, entry->id);
    }
  };
  for (const auto& [id, c] : zone.characters) {
    if (!c) continue;
    indexedOnly(id);
    now.emplace_back(id, held{});
    held& h = now.back().second;
    h.live = c.get();
    h.playfield = c->playfield;
    h.x = bitsOf(c->position[0]);
    h.z = bitsOf(c->position[2]);
    addIndexed(h, id);
  }
  indexedOnly(UINT32_MAX);
  if (entry != indexed.end()) {
    now.emplace_back(entry->id, held{});
    addIndexed(now.back().second, entry->id);
  }

  // The index entry of an id the picture holds, if any.
  const auto indexedOf = [&](std::uint32_t id) -> std::shared_ptr<character> {
    auto it =
        std::lower_bound(indexed.begin(), indexed.end(), id, [](const auto& e, std::uint32_t k) { return e.id < k; });
    return it != indexed.end() && it->id == id ? *it->npc : nullptr;
  };
  std::vector<changedNPC> changed;
  const auto note = [&](std::uint32_t id, const held* h) {
    changedNPC c;
    c.id = id;
    if (h) {
      c.live = h->live;
      c.cell = h->cell;
      if (h->indexed) c.indexed = indexedOf(id);
    }
    changed.push_back(std::move(c));
  };
  // Both pictures ascend by id: one merge finds what changed, came or went.
  auto last = memory.ids.begin();
  for (const auto& [id, h] : now) {
    for (; last != memory.ids.end() && last->first < id; ++last) note(last->first, nullptr);
    const bool unclean = h.indexed && (h.indexed != h.live || h.cell.playfield != h.live->playfield);
    const bool same = last != memory.ids.end() && last->first == id && last->second == h;
    if (last != memory.ids.end() && last->first == id) ++last;
    if (unclean || !same) note(id, &h);
  }
  for (; last != memory.ids.end(); ++last) note(last->first, nullptr);
  memory.ids.swap(now);
  // Players that only walked are nobody's NPC: no attached client shows them
  // and the index does not hold them.
  std::erase_if(changed, [&](const changedNPC& c) {
    return !c.indexed && (!c.live || !c.live->npc) && zone.viewers.npcViewers(c.id).empty();
  });
  return changed;
}

}  // namespace

std::vector<gameMessages> updateNPCInterests(server& zone, const std::vector<std::shared_ptr<worldClient>>& clients,
                                             wallTime now) {
  return updateNPCInterests(zone, clients, now, zone.npcInterest);
}

std::vector<gameMessages> updateNPCInterests(server& zone, const std::vector<std::shared_ptr<worldClient>>& clients,
                                             wallTime now, std::shared_ptr<npcInterestMemory>& memoryOf) {
  if (!memoryOf) memoryOf = std::make_shared<npcInterestMemory>();
  npcInterestMemory& memory = *memoryOf;
  const std::uint64_t round = ++memory.round;
  const std::vector<changedNPC> changed = npcChangesSince(zone, memory);

  // Who showed each changed NPC as the pass begins, a bit per viewer slot: a
  // client judged only on the changes reads "shown already" from its bit
  // instead of searching its set. Judging a client changes only its own bits,
  // and each client is judged once, so the copy holds for every client.
  const std::size_t words = (zone.viewers.slots() + 63) / 64;
  std::vector<std::uint64_t>& shownBits = memory.shownBits;
  shownBits.assign(changed.size() * words, 0);
  for (std::size_t k = 0; k < changed.size(); ++k) {
    if (const std::vector<std::uint64_t>* bits = zone.viewers.npcViewerWords(changed[k].id)) {
      std::copy_n(bits->begin(), std::min(bits->size(), words),
                  shownBits.begin() + static_cast<std::ptrdiff_t>(k * words));
    }
  }
  // Per changed NPC while a client is judged: whether it showed it, and whether
  // it is being made to forget it.
  enum : std::uint8_t { unseen, shown, forgotten };
  std::vector<std::uint8_t> state(changed.size());

  std::vector<gameMessages> out(clients.size());
  npcPassTables pass;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const std::shared_ptr<worldClient>& client = clients[i];
    if (!client) continue;
    auto self = characterOf(zone, client->id);
    if (!self) {
      memory.viewers.erase(client.get());
      continue;
    }
    const vec3 at = predictedAt(zone, *self, now);
    auto [entry, fresh] = memory.viewers.try_emplace(client.get());
    npcInterestMemory::viewer& v = entry->second;
    // Only pairs that changed need a look when the client was judged at the
    // last refresh, against the same character and point, and its set was
    // not changed since; its view then matches the zone as it was.
    const bool partial = !fresh && v.round + 1 == round && v.client.lock() == client && v.self == self.get() &&
                         v.playfield == self->playfield && v.x == bitsOf(at[0]) && v.z == bitsOf(at[2]) &&
                         v.revision == client->npcs.revision() && client->viewIndex == &zone.viewers;
    if (!partial) {
      out[i] = judgeWholeNPCView(zone, *client, *self, at, now, &pass);
    } else if (!changed.empty()) {
      gameMessages& messages = out[i];
      const std::size_t word = client->viewerSlot / 64;
      const std::uint64_t bit = std::uint64_t{1} << (client->viewerSlot % 64);
      std::vector<std::uint32_t> gone;
      for (std::size_t k = 0; k < changed.size(); ++k) {
        const changedNPC& c = changed[k];
        state[k] = word < words && (shownBits[k * words + word] & bit) ? shown : unseen;
        if (state[k] == shown && npcLeavesView(c.live, self->playfield, at)) {
          state[k] = forgotten;
          gone.push_back(c.id);
        }
      }
      std::sort(gone.begin(), gone.end());
      forgetNPCs(zone, *client, gone, messages);
      std::vector<std::pair<std::pair<std::int64_t, std::uint32_t>, std::shared_ptr<character>>> found;
      constexpr float limit = 1e18f;
      if (std::fabs(at[0]) < limit && std::fabs(at[2]) < limit) {
        const npcCell centre = npcCellOf(self->playfield, at);
        for (std::size_t k = 0; k < changed.size(); ++k) {
          const changedNPC& c = changed[k];
          if (!c.indexed || c.cell.playfield != self->playfield) continue;
          const std::int64_t dx = c.cell.x - centre.x, dz = c.cell.z - centre.z;
          if (dx < -1 || dx > 1 || dz < -1 || dz > 1) continue;
          // Shown and not forgotten above: still shown.
          if (state[k] == shown || beyond(horizontalSquared(c.indexed->position, at), showRange)) continue;
          found.push_back({{(dx + 1) * 3 + (dz + 1), c.id}, c.indexed});
        }
      }
      std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<std::shared_ptr<character>> candidates;
      candidates.reserve(found.size());
      for (auto& f : found) candidates.push_back(std::move(f.second));
      showNPCs(zone, *client, candidates, now, messages, &pass);
    }
    v.client = client;
    v.self = self.get();
    v.playfield = self->playfield;
    v.x = bitsOf(at[0]);
    v.z = bitsOf(at[2]);
    v.revision = client->npcs.revision();
    v.round = round;
  }
  std::erase_if(memory.viewers, [&](const auto& e) { return e.second.round != round; });
  return out;
}

}  // namespace qv
