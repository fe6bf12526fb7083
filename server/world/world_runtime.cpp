#include "world/world_runtime.hpp"

#include "task/thread.hpp"

#include "database/identities.hpp"
#include "world/world_directory.hpp"

#include <algorithm>

namespace qv {

const error& serverFull() {
  static const error e("Server full. Please try again later.");
  return e;
}

worldRuntime::worldRuntime(const qv::clock& c, std::shared_ptr<const worldHooks> h)
    : inbox_(std::make_shared<directoryInbox>(0, c)), hooks(std::move(h)), clock(c) {}

worldRuntime::~worldRuntime() {
  stopping.close();
  joinUnlessSelf(thread_);
}

void worldRuntime::stop() {
  stopping.close();
  if (thread_.joinable()) done.wait();
}

std::shared_ptr<missionOperationChannel> worldRuntime::missionChannel() const {
  return std::make_shared<directoryChannel<directoryChannels::missionOperations>>(inbox_);
}

result<std::shared_ptr<worldRuntime>> newWorldRuntime(server& world,
                                                      std::map<std::uint32_t, std::unique_ptr<server>> partitions,
                                                      worldHooks hooks) {
  // Owners: NPCs of a sleeping population have routes before they are loaded.
  std::map<std::uint32_t, std::uint32_t> owners;
  if (world.populations && !world.populationLoaded) owners = world.npcOwners;
  std::map<std::uint32_t, chatPerson> persons;
  std::map<std::uint32_t, box<playerTeam>> teams;
  std::map<std::uint32_t, playerPresence> presence;
  for (const auto& [playfield, zone] : partitions) {
    std::map<std::uint32_t, std::uint32_t> attacked;
    for (const auto& [id, c] : zone->fighting) {
      if (c->fighting != 0) ++attacked[c->fighting];
    }
    for (const auto& [id, c] : zone->characters) {
      if (c->playfield != playfield) {
        return fail(errorf("character {} belongs to playfield {}, not {}", id, c->playfield, playfield));
      }
      if (const auto it = owners.find(id); it != owners.end() && it->second != playfield) {
        return fail(errorf("character {} has multiple zone owners", id));
      }
      owners[id] = playfield;
      if (c->npc) continue;
      const std::uint32_t team = c->team && hooks.teamIdentity ? hooks.teamIdentity(*c->team) : 0;
      persons[id] = chatPerson{id, c->name, c->browserTokenHash, zone->clients.contains(id), team, c->teamRevision};
      if (team != 0) teams.insert_or_assign(team, c->team);
      presence[id] = playerPresence{id, c->name, static_cast<std::uint16_t>((c->appearance >> 9) & 3),
                                    c->fighting != 0 || attacked.contains(id)};
    }
  }

  std::vector<acceptedMission> loaded;
  for (const auto& m : world.missionExpiry) {
    if (m) loaded.push_back(*m);
  }
  missionCatalog catalog = newMissionCatalog(loaded);

  if (!world.chatService && hooks.newChatRuntime) {
    auto chat = hooks.newChatRuntime(world.db, world.databaseWriter, std::move(persons));
    if (!chat) return fail(chat.error());
    world.chatService = *chat;
  }
  if (!world.teamService && hooks.newTeamDirectory) {
    world.teamService = hooks.newTeamDirectory(world.databaseWriter, std::move(teams));
  }
  if (!world.identities) {
    world.identities = newWorldIdentities(world.nextItem, std::max(world.nextNPC, firstNPCID) - 1);
  }

  worldCoordinator coordinator;
  static_cast<worldServices&>(coordinator) = world;
  // From now on only world operations touch the pending creations.
  coordinator.browserCreations = std::exchange(world.browserCreations, {});
  const worldEnvironment environment{world.gameSeconds, world.clockStarted, world.weather, world.weatherUntil};

  auto shared = std::make_shared<const worldHooks>(std::move(hooks));
  auto rt = std::make_shared<worldRuntime>(*world.clock, shared);
  rt->browserVisitors = world.browserVisitors;

  std::map<std::uint32_t, std::shared_ptr<zoneRuntime>> zones;
  for (auto& [playfield, zone] : partitions) {
    zone->world = rt;
    zone->playfield = playfield;
    zone->identities = world.identities;
    zone->teamService = world.teamService;
    zone->chatService = world.chatService;
    zones[playfield] = newZoneRuntime(std::move(zone), shared->zone, rt->missionChannel());
  }

  qv::signal arrived;  // the loaded characters need no arrival
  arrived.close();
  std::map<std::uint32_t, routeRef> routes;
  for (const auto& [id, playfield] : owners) {
    const auto zone = zones.find(playfield);
    if (zone == zones.end()) continue;  // the partition makes a zone for every owner's playfield
    auto route = std::make_shared<worldRoute>();
    route->zone = zone->second;
    route->ready = arrived;
    routes[id] = std::move(route);
  }

  worldServices services = world;
  auto directory = std::make_unique<worldDirectory>(*rt, rt->inbox_, std::move(services), environment,
                                                    std::move(coordinator), std::move(zones), std::move(routes),
                                                    std::move(presence), std::move(catalog));
  rt->thread_ = std::jthread([d = std::move(directory)] { d->run(); });
  return rt;
}

result<std::shared_ptr<zoneRuntime>> lookupRoute(worldRuntime& world, std::uint32_t player, bool admission) {
  for (;;) {
    worldLookup request{player, {}};
    const auto answer = request.reply;
    const error sent = admission ? world.admissions.send(std::move(request)) : world.lookups.send(std::move(request));
    if (sent) return fail(closedConnection());
    const routeRef route = answer.get();
    if (!route) return std::shared_ptr<zoneRuntime>();
    route->ready.wait();
    if (route->err == characterChangedZone()) continue;
    if (route->err) return fail(route->err);
    return route->zone;
  }
}

result<std::shared_ptr<zoneRuntime>> owner(worldRuntime& world, std::uint32_t player) {
  auto zone = lookupRoute(world, player, false);
  if (zone && !*zone) return fail(errorf("unknown world character {}", player));
  return zone;
}

result<worldSnapshot> snapshot(worldRuntime& world) {
  qv::reply<worldSnapshot> answer;
  if (world.snapshots.send(answer)) return fail(closedConnection());
  return answer.get();
}

error operate(worldRuntime& world, std::function<error(worldCoordinator&)> run) {
  qv::reply<error> answer;
  worldOperation op{std::move(run), [answer](error err) { answer.set(std::move(err)); }};
  if (world.operations.send(std::move(op))) return closedConnection();
  return answer.get();
}

error accountOperation(server& s, std::function<error(worldCoordinator&)> run) {
  if (s.world) return operate(*s.world, std::move(run));
  if (!s.identities) s.identities = newWorldIdentities(s.nextItem, std::max(s.nextNPC, firstNPCID) - 1);
  worldCoordinator coordinator;
  static_cast<worldServices&>(coordinator) = s;
  coordinator.browserCreations = std::exchange(s.browserCreations, {});
  error err = run(coordinator);
  s.browserCreations = std::move(coordinator.browserCreations);
  return err;
}

error createMission(worldRuntime& world, std::unique_ptr<server> state, const acceptedMission& mission) {
  missionCreation creation{mission, std::move(state), {}};
  const auto answer = creation.reply;
  if (world.missionCreations.send(std::move(creation))) return closedConnection();
  return answer.get();
}

error zoneNewPlayer::execute(server& zone) {
  // Every zone shares the one collision world.
  if (!player->geometry) player->geometry = zone.geometry;
  zone.characters[player->id] = player;
  if (publish_) publish_(zone, player);
  if (zone.zone) {
    zone.zone->players[player->id] = player;
    zone.zone->presenceDirty.push_back(player->id);
  }
  return {};
}

error routedWorldSession::handleWorldMessage(const std::shared_ptr<worldClient>& client,
                                             std::vector<std::uint8_t> body) {
  if (!zone) return closedConnection();
  return qv::handleWorldMessage(*zone, client, std::move(body));
}

void routedWorldSession::leaveWorldClient(const std::shared_ptr<worldClient>& client) {
  if (zone) qv::leaveWorldClient(*zone, client);
}

void routedWorldSession::sendVicinity(const std::shared_ptr<worldClient>& client, std::uint32_t kind,
                                      std::string text, std::vector<std::uint8_t> metadata) {
  if (zone) qv::sendVicinity(*zone, client, kind, std::move(text), std::move(metadata));
}

error routedWorldSession::joinWorldClient(const std::shared_ptr<worldClient>& client, std::uint32_t player) {
  const worldHooks& hooks = *world->hooks;
  if (!client->browserTokenHash.empty() && world->browserVisitors && hooks.pendingLaunch &&
      hooks.pendingLaunch(*world->browserVisitors, client->browserTokenHash) != 0) {
    if (error err = launchBrowserCharacter(client, player)) return err;
  }
  for (;;) {
    auto found = lookupRoute(*world, player, true);
    if (!found) return found.error();
    if (!*found) return errorf("unknown world character {}", player);
    const error err = qv::joinWorldClient(**found, client, player);
    if (err == characterChangedZone()) continue;
    zone = *found;
    return err;
  }
}

// Creates the character of a pending browser launch, as one world operation,
// so that the admission after it finds the new route.
error routedWorldSession::launchBrowserCharacter(const std::shared_ptr<worldClient>& client, std::uint32_t player) {
  worldRuntime& w = *world;
  return operate(w, [&w, client, player](worldCoordinator& coordinator) -> error {
    const worldHooks& hooks = *w.hooks;
    if (hooks.pendingLaunch(*w.browserVisitors, client->browserTokenHash) != player) return {};
    if (hooks.admitPlayer && !hooks.admitPlayer(coordinator, *client)) return serverFull();
    auto release = [&] {
      if (hooks.releasePlayer) hooks.releasePlayer(coordinator, *client);
    };
    auto made = hooks.completeBrowserLaunch ? hooks.completeBrowserLaunch(coordinator, player, *client)
                                            : result<std::shared_ptr<character>>(nullptr);
    if (!made || !*made) {
      release();
      return made ? error{} : made.error();
    }
    playerCreation creation{*made, {}};
    const auto answer = creation.reply;
    error err;
    if (w.playerCreations.send(std::move(creation))) {
      err = closedConnection();
    } else {
      const routeRef route = answer.get();
      route->ready.wait();
      err = route->err;
    }
    if (err) release();
    return err;
  });
}

}  // namespace qv
