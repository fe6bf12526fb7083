/*
 * Collects live players, counts and mission entrances for the web pages. With a world runtime the
 * functions send commands or lookups and wait for the answers; without one they read the server's
 * own state directly. A count is one command object carried through the zones in turn, while a
 * player listing gives each zone its own object so that they can work at the same time. liveStatus
 * wraps the player, entrance and player list reads as callbacks.
 */
#include "web/admin_players.hpp"

#include "gamedata/zone_links.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "simulation/zone_population.hpp"
#include "web/status.hpp"
#include "world/world_services.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

namespace qv {

namespace {

// Looks the door up by its id among the linked doors of the playfield it belongs to; missing links
// or an unknown id give no entrance.
std::optional<mapEntrance> entranceThrough(const server& zone, const doorOrigin& door) {
  if (!zone.zoneLinks) return std::nullopt;
  for (const zoneDoor& d : linksOf(*zone.zoneLinks, "target", door.playfield).Doors) {
    if (d.ID == door.door) return mapEntrance{door.playfield, d.Position};
  }
  return std::nullopt;
}

mapPlayer snapshotOf(const server& zone, const character& c, wallTime now) {
  mapPlayer p;
  p.ID = c.id;
  p.Name = c.name;
  p.Title = c.title;
  p.Playfield = c.playfield;
  const auto& playfields = gameTables(zone).Playfields;
  // A playfield absent from the game tables leaves the zone name unset instead of failing the
  // listing.
  if (const auto found = playfields.find(c.playfield); found != playfields.end()) p.Zone = found->second.Name;
  p.Position = c.position;
  p.Rotation = c.rotation;
  if (const auto client = zone.clients.find(c.id); client != zone.clients.end() && client->second) {
    const worldClient& wc = *client->second;
    p.Connected = wc.ready;
    // A follower is placed by the follow step, not by its own movement.
    if (wc.ready && !wc.loading && c.followTarget == 0 && c.movement && zone.statTables) {
      character copy = c;
      advanceMovement(movementTablesOf(zone), copy, now);
      p.Position = copy.position;
      p.Rotation = copy.rotation;
    }
  }
  if (c.returnDoor) p.Entrance = entranceThrough(zone, *c.returnDoor);
  return p;
}

std::map<std::uint32_t, mapPlayer> byID(std::vector<mapPlayer> players) {
  std::map<std::uint32_t, mapPlayer> out;
  // When an id occurs twice, the later entry replaces the earlier one.
  for (auto& p : players) out.insert_or_assign(p.ID, std::move(p));
  return out;
}

std::optional<mapEntrance> entranceOf(const acceptedMission& m) {
  const auto& where = m.offer.definition;
  return mapEntrance{where.Playfield, where.Position};
}

}  // namespace

std::vector<mapPlayer> mapPlayerSnapshots(const server& zone) {
  std::vector<mapPlayer> out;
  // Read once, so that all characters of the list are advanced to the same instant. Without a
  // clock a default time is used.
  const wallTime now = zone.clock ? zone.clock->wallNow() : wallTime{};
  // The characters map is ordered by id, so the list comes out sorted.
  for (const auto& [id, c] : zone.characters) {
    if (c && !c->npc) out.push_back(snapshotOf(zone, *c, now));
  }
  return out;
}

// Adds to `counts` without clearing it, since the same object visits zone after zone. After a zone
// with 3 players and 40 NPCs and one with 2 and 10, it holds 5 and 50. A new total needs a new
// command.
error zoneAdminCounts::execute(server& zone) {
  for (const auto& [id, c] : zone.characters) {
    if (!c) continue;
    if (c->npc) {
      ++counts.npcs;
    } else {
      ++counts.players;
    }
  }
  for (const auto& [id, client] : zone.clients) {
    if (client && client->ready) ++counts.connected;
  }
  // NPCs of a population not yet loaded are missing from the characters map, so they are counted
  // from the dormant ones, one call each.
  if (zone.populations && !zone.populationLoaded) {
    return visitDormantNPCs(zone, [this](std::uint32_t, std::string_view, bool, const vec3&) { ++counts.npcs; });
  }
  return {};
}

error zoneAdminPlayers::execute(server& zone) {
  // Replaces the list instead of adding to it, so each zone needs a command of its own.
  players = mapPlayerSnapshots(zone);
  return {};
}

error observeEveryZone(const worldSnapshot& zones, const std::shared_ptr<zoneCommand>& command) {
  for (const auto& [key, zone] : zones.zones) {
    if (!zone) continue;
    // Zones after a failure are not visited, and the command keeps what the earlier ones added;
    // adminCounts returns the error and drops those partial figures.
    if (error err = sendZoneRequest(*zone, command, true)) return err;
  }
  return {};
}

result<worldCounts> adminCounts(server& srv, const worldSnapshot& zones) {
  auto command = std::make_shared<zoneAdminCounts>();
  if (srv.world) {
    if (error err = observeEveryZone(zones, command)) return fail(err);
  } else if (error err = command->execute(srv)) {
    return fail(err);
  }
  return command->counts;
}

result<std::vector<mapPlayer>> adminPlayers(server& srv) {
  std::map<std::uint32_t, mapPlayer> merged;
  // The local pointer keeps the runtime alive while the answers are awaited.
  if (const std::shared_ptr<worldRuntime> world = srv.world) {
    auto zones = snapshot(*world);
    if (!zones) return fail(zones.error());
    // Every zone is asked before any answer is awaited, so the zones list
    // their players side by side.
    std::vector<std::pair<std::shared_ptr<zoneAdminPlayers>, reply<error>>> asked;
    asked.reserve(zones->zones.size());
    for (const auto& [playfield, zone] : zones->zones) {
      auto command = std::make_shared<zoneAdminPlayers>();
      zoneRequest request{true, command, reply<error>()};
      // The reply handle is kept before the request is moved into the zone's mailbox; the answer
      // is later read through it.
      asked.emplace_back(command, request.done);
      // A request that could not be sent will get no answer from the zone, so the reply is filled
      // here; otherwise the get below would wait forever.
      if (zone->commands.send(std::move(request))) asked.back().second.set(closedConnection());
    }
    error first;
    for (auto& [command, answer] : asked) {
      error err = answer.get();
      // Each answer is awaited even after a failure, but only the first error is kept and nothing
      // more is merged.
      if (err && !first) first = std::move(err);
      // merge leaves an id that is already present alone, so a player reported by two zones is
      // listed as the zone asked first saw him.
      if (!first) merged.merge(byID(std::move(command->players)));
    }
    if (first) return fail(first);
  } else {
    merged = byID(mapPlayerSnapshots(srv));
  }
  std::vector<mapPlayer> out;
  out.reserve(merged.size());
  for (auto& [id, p] : merged) out.push_back(std::move(p));
  return out;
}

std::optional<mapEntrance> privateMissionEntrance(server& srv, std::uint32_t world) {
  if (const std::shared_ptr<worldRuntime> rt = srv.world) {
    missionLookup query{0, world, 0, {}};
    // Taken before the query is moved away, because the answer arrives through this handle.
    const auto answer = query.reply;
    // A lookup that cannot be sent counts as no entrance, not as an error.
    if (rt->missionLookups.send(std::move(query))) return std::nullopt;
    const std::vector<acceptedMission> found = answer.get();
    if (found.empty()) return std::nullopt;
    return entranceOf(found.front());
  }
  for (const auto& m : srv.missionExpiry) {
    if (m && m->world == world) return entranceOf(*m);
  }
  return std::nullopt;
}

statusWorld liveStatus(server& srv) {
  // The callbacks hold a plain pointer, so the server must outlive the returned statusWorld.
  server* s = &srv;
  return statusWorld{[s] { return adminPlayers(*s); },
                     [s](std::uint32_t world) { return privateMissionEntrance(*s, world); },
                     [s]() -> std::optional<playerListSnapshot> {
                       // Read on each call, so a runtime started after liveStatus is still picked
                       // up.
                       const std::shared_ptr<worldRuntime> world = s->world;
                       if (!world) return std::nullopt;
                       return world->playerList->read();
                     }};
}

}  // namespace qv
