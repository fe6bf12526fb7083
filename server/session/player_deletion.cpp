#include "protocol/message_types.hpp"
#include "session/player_deletion.hpp"

#include "browser_stream/stream.hpp"
#include "browser_stream/stream_protocol.hpp"
#include "combat/fights.hpp"
#include "database/identities.hpp"
#include "database/persistence.hpp"
#include "geometry/scene_geometry.hpp"
#include "item_rules/corpse_loot.hpp"
#include "item_rules/equipment.hpp"
#include "item_rules/player_trade.hpp"
#include "mission_rules/mission_travel.hpp"
#include "mission_rules/mission_world.hpp"
#include "movement/integration.hpp"
#include "movement/movement.hpp"
#include "npc_rules/navigation_workers.hpp"
#include "npc_rules/pets.hpp"
#include "protocol/message_packet.hpp"
#include "session/interactions.hpp"
#include "session/player_limit.hpp"
#include "session/replacement.hpp"
#include "session/zone_transfer.hpp"
#include "task/log.hpp"
#include "team_rules/team_actions.hpp"
#include "team_rules/team_changes.hpp"
#include "teams/teams.hpp"
#include "world/character_record.hpp"
#include "world/character_stats.hpp"
#include "world/npc_restore.hpp"
#include "world/output.hpp"
#include "world/viewers.hpp"
#include "world/world_runtime.hpp"

#include <algorithm>
#include <cassert>
#include <map>
#include <set>

namespace qv {

namespace {

bool castByActor(const playerDeletion& d, const activeNano& n) { return d.actors.contains(n.caster); }

template <typename List, typename Id>
void eraseDeletedItems(List& list, const playerDeletion& d, Id id) {
  std::erase_if(list, [&](const auto& entry) { return d.items.contains(id(entry)); });
}

void dropDeletedItems(playerInventory& inv, const playerDeletion& d) {
  const auto ownID = [](const ownedItem& i) { return i.ID; };
  eraseDeletedItems(inv.Items, d, ownID);
  eraseDeletedItems(inv.Bank, d, ownID);
  eraseDeletedItems(inv.Reclaim, d, [](const reclaimItem& r) { return r.Item.ID; });
  for (auto it = inv.Containers.begin(); it != inv.Containers.end();) {
    if (d.items.contains(it->first)) {
      it = inv.Containers.erase(it);  // the backpack itself goes, and everything in it
      continue;
    }
    eraseDeletedItems(it->second, d, ownID);
    ++it;
  }
}

// The deleted players' own damage shares (not their teams') and loot right.
void forgetDeletedContributors(character& c, const playerDeletion& d) {
  std::erase_if(c.damageContributors,
                [&](const auto& entry) { return entry.first.team == 0 && d.players.contains(entry.first.player); });
  if (c.leadingContributor.team == 0 && d.players.contains(c.leadingContributor.player)) c.leadingContributor = {};
}

// The former team mates in this zone take the team the deleted player's
// departure left (none when it was disbanded) and are shown the change.
void takeDeletionTeamChange(server& zone, const playerDeletion& d, combatOutbox& outbox) {
  const auto write = std::dynamic_pointer_cast<teamWrite>(d.team->write);
  if (!write || !write->previous) return;
  for (const std::uint32_t id : write->previous->members) {
    if (id == d.id) continue;
    const auto found = zone.characters.find(id);
    if (found == zone.characters.end() || !found->second) continue;
    teamRef before;
    if (takeTeamChange(*found->second, write->updated, write->revision, before)) {
      teamChange::packets(zone, id, before, write->updated, write->revision, outbox);
    }
  }
}

// What the preparation found, applied once the deletion committed.
struct deletionPart {
  server* zone = nullptr;
  std::shared_ptr<const playerDeletion> deletion;  // a copy: the plan outlives nothing here
  std::set<std::uint32_t> touched;
  std::map<std::uint32_t, character> changed;
  std::shared_ptr<acceptedMission> mission;

  error apply();
};

error deletionPart::apply() {
  server& z = *zone;
  const playerDeletion& d = *deletion;
  const statContent& tables = *z.statTables;
  combatOutbox outbox;

  // Trades: both sides of a touched player's trade are touched too.
  std::vector<std::shared_ptr<worldClient>> trading;
  for (const std::uint32_t id : touched) {
    const auto c = z.clients.find(id);
    if (c != z.clients.end() && c->second && c->second->trade) trading.push_back(c->second);
  }
  for (const auto& client : trading) {
    if (!client->trade) continue;  // already ended from the other side
    for (const std::uint32_t id : client->trade->ids) {
      if (id != 0) touched.insert(id);
    }
    endInteractions(z, *client, interactionEnd::deleted);
  }

  // Who sees each changed character now: the removals below make the
  // viewers forget the touched players, but they are still told which nanos ended.
  std::map<std::uint32_t, std::vector<std::shared_ptr<worldClient>>> viewers;
  for (const auto& [id, copy] : changed) {
    const auto found = z.characters.find(id);
    if (found == z.characters.end() || !found->second) continue;
    for (const auto& [clientID, client] : z.clients) {
      if (client && client->ready && knows(*client, *found->second)) viewers[id].push_back(client);
    }
  }

  // Connections: every touched client leaves the zone.
  std::map<std::uint32_t, std::shared_ptr<worldClient>> detached;
  for (const std::uint32_t id : touched) {
    if (const auto c = z.clients.find(id); c != z.clients.end() && c->second) {
      std::shared_ptr<worldClient> client = c->second;
      detachViewer(*client);
      z.clients.erase(c);
      client->ready = false;
      const auto removal = messagePacket(removalMessage, characterIdentity, id);
      broadcast(z, z.playfield, id, removal);
      if (d.players.contains(id)) {
        if (client->stream) setStreamStopCode(*client->stream, streamEndedByAdministrator);
        release(z.playerLimit, id, client.get());
        disconnect(*client);
      } else {
        detached[id] = std::move(client);
      }
    }
    cancelCombat(z, id, outbox);
  }

  // The changed characters take their prepared copies.
  for (auto& [id, copy] : changed) {
    const auto found = z.characters.find(id);
    if (found == z.characters.end() || !found->second) continue;  // cannot happen while parked
    character& live = *found->second;
    const std::vector<activeNano> before = live.activeNanos;
    live.playfield = copy.playfield;
    live.position = copy.position;
    live.rotation = copy.rotation;
    live.inventory = copy.inventory;
    live.health = copy.health;
    live.nano = copy.nano;
    live.nanoReserved = copy.nanoReserved;
    live.followTarget = copy.followTarget;
    live.movement = copy.movement;
    live.body = copy.body;
    live.roomState = copy.roomState;
    live.activeNanos = copy.activeNanos;
    const characterRecord stored = record(tables, live);
    live.savedPosition = editor(stored.Position);
    live.savedVitals = stored.Vitals;
    for (const activeNano& n : before) {
      if (!castByActor(d, n)) continue;
      auto packet = sharePacket(characterActionPacket(id, {nanoRemovalAction, 0, 0, n.caster, n.program}));
      for (const auto& client : viewers[id]) {
        if (client->ready) queuePacket(outbox, client, packet);
      }
    }
  }

  applyPlayerDeletion(z, d, mission, outbox);
  takeDeletionTeamChange(z, d, outbox);
  sendCombatUpdates(z, outbox, "Player deletion");

  // Touched players come back: moved on when their playfield is another
  // zone's, and re-admitted through a reconnect.
  for (const std::uint32_t id : touched) {
    const auto found = z.characters.find(id);
    if (found == z.characters.end() || !found->second || found->second->npc) continue;
    const std::shared_ptr<character> c = found->second;
    const userData user = userDataOf(tables, *c);
    if (error err = transferPlayer(z, *c)) return err;
    if (const auto client = detached.find(id); client != detached.end()) {
      if (error err = teleportUser(z, *client->second, z.playfield, user)) {
        logf("Player deletion, reconnect of {}: {}", id, err);
      }
    }
  }
  return {};
}

}  // namespace

result<zoneApply> preparePlayerDeletion(server& zone, playerDeletion& deletion) {
  const wallTime now = zone.clock->wallNow();
  auto part = std::make_shared<deletionPart>();
  part->zone = &zone;

  // The mission whose private world this zone is, when the deleted player owns it.
  std::shared_ptr<acceptedMission> mission;
  if (zone.world) {
    auto found = worldMission(zone, zone.playfield);
    if (!found) return fail(found.error());
    mission = *found;
  } else {
    for (const auto& m : zone.missionExpiry) {
      if (m && m->world == zone.playfield) {
        mission = m;
        break;
      }
    }
  }
  if (mission && !deletion.players.contains(mission->owner)) mission = nullptr;
  part->mission = mission;

  // Holders: the players whose inventory or bank holds a deleted item, also
  // inside a backpack.
  std::set<std::uint32_t> holders;
  for (const std::uint32_t item : deletion.items) {
    auto placed = zone.itemPlacements.find(item);
    if (placed == zone.itemPlacements.end()) continue;
    if (placed->second.Backpack != 0) {
      placed = zone.itemPlacements.find(placed->second.Backpack);
      if (placed == zone.itemPlacements.end()) continue;
    }
    if (placed->second.Player != 0) holders.insert(placed->second.Player);
    if (placed->second.Bank != 0) holders.insert(placed->second.Bank);
  }

  // Who may be touched, found through the zone's indexes, so that a
  // deletion costs what it touches rather than what the zone holds: the
  // actors, the holders, those carrying a trace of an actor (a nano one cast
  // among them) and, in the deleted player's mission world, whoever is in it.
  std::set<std::uint32_t> candidates = traceHoldersOf(zone, deletion.actors);
#ifndef NDEBUG
  // Every character with a trace of an actor was noted.
  for (const auto& [id, c] : zone.characters) {
    for (const std::uint32_t actor : deletion.actors) assert(!c || !holdsTraceOf(*c, actor) || candidates.contains(id));
  }
#endif
  candidates.insert(holders.begin(), holders.end());
  for (const std::uint32_t actor : deletion.actors) {
    if (zone.characters.contains(actor)) candidates.insert(actor);
  }
  if (mission) {
    for (const auto& [id, live] : zone.characters) candidates.insert(id);
  }

  const statContent& tables = *zone.statTables;
  const movementTables moves = movementTablesOf(zone);
  for (const std::uint32_t id : candidates) {
    const auto held = zone.characters.find(id);
    if (held == zone.characters.end() || !held->second) continue;
    const std::shared_ptr<character>& live = held->second;
    if (deletion.actors.contains(id)) {
      part->touched.insert(id);
      continue;
    }
    const bool leaving = mission && !live->npc;
    const bool holding = holders.contains(id);
    const bool debuffed = std::any_of(live->activeNanos.begin(), live->activeNanos.end(),
                                      [&](const activeNano& n) { return castByActor(deletion, n); });
    if (!leaving && !holding && !debuffed) continue;

    character copy = *live;
    if (holding && copy.inventory) dropDeletedItems(*copy.inventory, deletion);
    if (leaving) {
      auto destination = missionReturn(zone, *live, *mission);
      if (!destination) return fail(destination.error());
      copy.playfield = destination->Playfield;
      copy.position = destination->Position;
      copy.rotation = destination->Rotation;
      copy.movement.reset();
      copy.body.reset();
      copy.roomState.reset();
      copy.followTarget = 0;
    }
    std::erase_if(copy.activeNanos, [&](const activeNano& n) {
      return castByActor(deletion, n) || (leaving && n.program == missionWorldNanoProgram);
    });
    if (!copy.npc) {
      copy.health = std::min(copy.health, maximumHealth(tables, copy));
      copy.nano = std::min(maximumNano(tables, copy), copy.nano + copy.nanoReserved);
      copy.nanoReserved = 0;
      part->touched.insert(id);
    }
    if (!leaving) updateMovementPermission(moves, copy, *live, now);

    const characterRecord stored = record(tables, copy);
    std::vector<sqlValue> values = positionValues(stored.Position);
    std::vector<sqlValue> vitals = vitalsValues(stored.Vitals);
    values.insert(values.end(), vitals.begin(), vitals.end());
    deletion.updates.push_back(
        std::make_shared<recordUpdate>("characters", positionAndVitalsColumns(), id, std::move(values)));
    part->changed.emplace(id, std::move(copy));
  }

  // The plan as prepared; the zones after this one only add writes.
  auto plan = std::make_shared<playerDeletion>(deletion.id);
  plan->players = deletion.players;
  plan->teamID = deletion.teamID;
  plan->credential = deletion.credential;
  plan->actors = deletion.actors;
  plan->items = deletion.items;
  plan->team = deletion.team;
  part->deletion = std::move(plan);
  return zoneApply([part] { return part->apply(); });
}

void applyPlayerDeletion(server& zone, const playerDeletion& d, const std::shared_ptr<acceptedMission>& mission,
                         combatOutbox& outbox) {
  const wallTime now = zone.clock->wallNow();

  // Who holds a trace of the deleted: through the index, and the corpses
  // that hold a deleted item through the items' places (read before the
  // items go).
  std::set<std::uint32_t> tracing = traceHoldersOf(zone, d.actors);
  for (const std::uint32_t item : d.items) {
    const auto placed = zone.itemPlacements.find(item);
    if (placed != zone.itemPlacements.end() && placed->second.Corpse != 0) tracing.insert(placed->second.Corpse);
  }
#ifndef NDEBUG
  for (const auto& [id, c] : zone.characters) {
    if (!c || tracing.contains(id)) continue;
    for (const std::uint32_t actor : d.actors) assert(!holdsTraceOf(*c, actor));
    assert(!c->corpse ||
           std::ranges::none_of(c->corpse->items, [&](const ownedItem& i) { return d.items.contains(i.ID); }));
  }
#endif

  // Items: a backpack that stays shows the slot empty.
  for (const std::uint32_t item : d.items) {
    const auto placed = zone.itemPlacements.find(item);
    if (placed == zone.itemPlacements.end()) continue;
    const std::uint32_t bag = placed->second.Backpack;
    if (bag != 0 && !d.items.contains(bag)) {
      if (const auto record = zone.items.find(bag); record != zone.items.end()) {
        record->second.Slots[fmt::format("slot_{}", placed->second.Slot + 1)] = std::nullopt;
      }
    }
    zone.items.erase(item);
    zone.itemPlacements.erase(placed);
    zone.worldItems.erase(item);
  }

  // The deleted player's traces in the other characters.
  std::set<std::uint32_t> changedCorpses;
  for (const std::uint32_t id : tracing) {
    const auto found = zone.characters.find(id);
    if (found == zone.characters.end() || !found->second) continue;
    const std::shared_ptr<character>& c = found->second;
    forgetDeletedContributors(*c, d);
    if (c->corpse) {
      if (d.players.contains(c->corpse->looter)) c->corpse->looter = 0;
      const std::size_t before = c->corpse->items.size();
      std::erase_if(c->corpse->items, [&](const ownedItem& i) { return d.items.contains(i.ID); });
      if (c->corpse->items.size() != before) changedCorpses.insert(id);
    }
    if (d.actors.contains(c->followTarget)) c->followTarget = 0;
  }
  for (auto& waiting : zone.npcRespawns) {
    if (!waiting.npc) continue;
    character& npc = *waiting.npc;
    forgetDeletedContributors(npc, d);
    std::erase_if(npc.activeNanos, [&](const activeNano& n) { return castByActor(d, n); });
    if (npc.corpse && d.players.contains(npc.corpse->looter)) npc.corpse->looter = 0;
  }

  // Clients: the deleted player leaves their views, loot windows and the
  // team invitations it made.
  for (const auto& [id, client] : zone.clients) {
    if (!client) continue;
    for (const std::uint32_t player : d.players) client->players.erase(player);
    if (client->teamInvitation && d.players.contains(client->teamInvitation->inviterID))
      endInteractions(zone, *client, interactionEnd::inviterDeleted);
  }
  corpsesChanged(zone, d.actors, changedCorpses, outbox);

  // The actors themselves.
  for (const std::uint32_t actor : d.actors) {
    const auto found = zone.characters.find(actor);
    const bool present = found != zone.characters.end() && found->second;
    const bool saved = zone.savedNPCs && zone.savedNPCs->contains(actor);
    if (!present && !saved) continue;
    if (present && found->second->pet) {
      const std::shared_ptr<character> pet = found->second;
      removePet(zone, *pet, now, outbox);
    } else {
      cancelCombat(zone, actor, outbox);
      removeNPC(zone, actor);
    }
    zone.characters.erase(actor);
    zone.fighting.erase(actor);
    if (zone.zone) {
      zone.zone->players.erase(actor);
      if (actor < firstNPCID) zone.zone->presenceDirty.push_back(actor);
    }
    if (zone.savedNPCs) zone.savedNPCs->erase(actor);
    zone.activeNPCs.erase(actor);
  }
  forgetTraces(zone, d.actors);
  std::erase_if(zone.npcRespawns, [&](const npcRespawn& r) { return r.npc && d.actors.contains(r.npc->id); });
  std::erase_if(zone.corpseExpiry, [&](const std::shared_ptr<character>& c) { return c && d.actors.contains(c->id); });

  if (mission) {
    zone.retiredMission = mission;
    zone.mobileNPCs.erase(mission->world);
    stopNavigation(zone);
    if (zone.geometry) zone.geometry->removeMission(mission->world);
    if (zone.world) {
      missionChange change{*mission, true, {}};
      const qv::signal done = change.done;
      if (!zone.world->missionChanges.send(std::move(change))) done.wait();
    }
  }
}

}  // namespace qv
