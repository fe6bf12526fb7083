#include "session/interest.hpp"

#include "combat/nano_casts.hpp"
#include "gamedata/npc_scripts.hpp"
#include "movement/follow_replay.hpp"
#include "movement/integration.hpp"
#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"
#include "session/character_packets.hpp"
#include "world/combat_outbox.hpp"
#include "combat/combat_packets.hpp"
#include "item_rules/item_packets.hpp"
#include "world/npc_activity.hpp"
#include "world/follow_packets.hpp"
#include "npc_rules/npc_packets.hpp"
#include "world/output.hpp"
#include "world/zone_runtime.hpp"

#include <array>
#include <cmath>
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

constexpr std::uint32_t petOwnerMessage = 0x194E4F76;
constexpr std::uint32_t talkableStat = 768;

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

bool sees(const worldClient& client, std::uint32_t player) {
  return player == client.id || client.players.contains(player);
}

// An NPC the player can talk to.
bool dialogueNPC(const character& npc) {
  static constexpr std::array<std::string_view, 3> fixed = {
      "4604/district/0/fixed/0", "4604/district/0/fixed/1", "4604/district/0/fixed/19"};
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
    if (!m.empty()) queuePacket(outbox, client, std::make_shared<const std::vector<std::uint8_t>>(std::move(m)));
  }
}

// Whether a player shown to a client is to be forgotten now.
bool outOfView(const server& zone, const character& self, std::uint32_t id) {
  auto other = clientOf(zone, id);
  if (!other || !other->ready) return true;
  auto player = characterOf(zone, id);
  if (!player || player->playfield != self.playfield) return true;
  return beyond(horizontalSquared(player->position, self.position), keepRange);
}

}  // namespace

void refreshPlayerInterest(server& zone, wallTime now) {
  const playerGrid grid = buildGrid(zone);
  combatOutbox outbox;
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->ready || client->loading) continue;
    auto self = characterOf(zone, client->id);
    if (!self) continue;

    std::vector<std::uint32_t> gone;
    for (std::uint32_t shown : client->players) {
      if (outOfView(zone, *self, shown)) gone.push_back(shown);
    }
    for (std::uint32_t shown : gone) queueAll(outbox, client, forgetPlayer(zone, *client, shown));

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
            queueAll(outbox, client, playerSnapshot(zone, *client, *e.player, now));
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

gameMessages playerSnapshot(server& zone, worldClient& client, const character& shown, wallTime now) {
  client.players.insert(shown.id);
  client.absorbedBonuses.erase(shown.id);
  const character copy = predicted(zone, shown, now);

  gameMessages out;
  add(out, characterPacket(zone, copy));
  add(out, characterTitlePacket(zone, shown));
  // A player still loading its playfield has no stats or gear to show yet.
  auto own = clientOf(zone, shown.id);
  if (!own || !own->loading) {
    add(out, playerCombatStatPackets(zone, shown));
    add(out, equippedItemPackets(shown));
    add(out, activeNanoPackets(shown, now));
  }
  add(out, petMembershipPackets(shown));
  if (shown.health == 0) add(out, deathPacket(shown));
  add(out, messagePacket(characterReadyMessage, characterIdentity, shown.id));
  return out;
}

gameMessages updateNPCInterest(server& zone, worldClient& client, wallTime now) {
  gameMessages out;
  auto self = characterOf(zone, client.id);
  if (!self) return out;
  const vec3 at = predicted(zone, *self, now).position;

  std::vector<std::uint32_t> gone;
  for (std::uint32_t id : client.npcs) {
    auto npc = characterOf(zone, id);
    if (!npc || npc->playfield != self->playfield || beyond(horizontalSquared(npc->position, at), keepRange)) {
      gone.push_back(id);
    }
  }
  for (std::uint32_t id : gone) {
    add(out, messagePacket(removalMessage, characterIdentity, id));
    auto npc = characterOf(zone, id);
    if (npc && npc->corpse) add(out, messagePacket(removalMessage, corpseIdentity, id));
    client.npcs.erase(id);
    if (client.lootCorpse == id) client.lootCorpse = 0;
  }

  std::vector<std::shared_ptr<character>> candidates;
  nearbyNPCs(zone, self->playfield, at, [&](std::uint32_t id, const std::shared_ptr<character>& npc) {
    if (!client.npcs.contains(id) && !beyond(horizontalSquared(npc->position, at), showRange)) {
      candidates.push_back(npc);
    }
  });

  std::set<std::uint32_t> newlySeen;
  for (const auto& npc : candidates) {
    client.npcs.insert(npc->id);
    newlySeen.insert(npc->id);
    if (npc->corpse) {
      add(out, corpsePacket(*npc));
    } else {
      add(out, characterPacket(zone, *npc));
      add(out, equippedItemPackets(*npc));
      if (dialogueNPC(*npc)) {
        add(out, characterStatPacket(npc->id, talkableStat, 1));
      }
      if (npc->pet) {
        const std::uint32_t owner = npc->pet->owner;
        add(out, messagePacket(petOwnerMessage, characterIdentity, owner, u32Body({characterIdentity, npc->id})));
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
    add(out, combatInterest(zone, client, &newlySeen));
    add(out, playerFollowReplay(zone, client, &newlySeen));
  }
  return out;
}

}  // namespace qv
