#include "web/admin_players.hpp"

#include "world/world_runtime.hpp"
#include "world/zone_runtime.hpp"

#include <map>
#include <memory>
#include <utility>

namespace qv {

namespace {

mapPlayer entryOf(const server& zone, const character& c) {
  mapPlayer p;
  p.ID = c.id;
  p.Name = c.name;
  p.Title = c.title;
  p.Playfield = c.playfield;
  p.Position = c.position;
  p.Rotation = c.rotation;
  p.Connected = zone.clients.contains(c.id);
  return p;
}

void collect(const server& zone, std::map<std::uint32_t, mapPlayer>& into) {
  for (const auto& [id, c] : zone.characters) {
    if (c && !c->npc) into[id] = entryOf(zone, *c);
  }
}

// Lists the zone's players on its own task; only looks.
class zoneAdminPlayers final : public zoneCommand {
 public:
  error execute(server& zone) override {
    collect(zone, players);
    return {};
  }
  std::map<std::uint32_t, mapPlayer> players;
};

std::optional<mapEntrance> entranceOf(const acceptedMission& m) {
  const auto& where = m.offer.definition;
  return mapEntrance{where.Playfield, where.Position};
}

}  // namespace

result<std::vector<mapPlayer>> adminPlayers(server& srv) {
  std::map<std::uint32_t, mapPlayer> merged;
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
      asked.emplace_back(command, request.done);
      if (zone->commands.send(std::move(request))) asked.back().second.set(closedConnection());
    }
    error first;
    for (auto& [command, answer] : asked) {
      error err = answer.get();
      if (err && !first) first = std::move(err);
      if (!first) merged.merge(command->players);
    }
    if (first) return fail(first);
  } else {
    collect(srv, merged);
  }
  std::vector<mapPlayer> out;
  out.reserve(merged.size());
  for (auto& [id, p] : merged) out.push_back(std::move(p));
  return out;
}

std::optional<mapEntrance> privateMissionEntrance(server& srv, std::uint32_t world) {
  if (const std::shared_ptr<worldRuntime> rt = srv.world) {
    missionLookup query{0, world, 0, {}};
    const auto answer = query.reply;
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
  server* s = &srv;
  return statusWorld{[s] { return adminPlayers(*s); },
                     [s](std::uint32_t world) { return privateMissionEntrance(*s, world); },
                     [s]() -> std::optional<playerListSnapshot> {
                       const std::shared_ptr<worldRuntime> world = s->world;
                       if (!world) return std::nullopt;
                       return world->playerList->read();
                     }};
}

}  // namespace qv
