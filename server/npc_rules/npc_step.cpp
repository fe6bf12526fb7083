#include "npc_rules/npc_step.hpp"
#include "protocol/message_types.hpp"

#include "combat/threat.hpp"
#include "geometry/scene_geometry.hpp"
#include "geometry/terrain.hpp"
#include "movement/movement.hpp"
#include "npc/npc_types.hpp"
#include "npc_rules/npc_motion.hpp"
#include "npc_rules/npc_navigation.hpp"
#include "npc_rules/npc_packets.hpp"
#include "npc_rules/npc_ticks.hpp"
#include "session/interest.hpp"
#include "world/combat_outbox.hpp"
#include "world/npc_restore.hpp"
#include "world/npc_state.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>

namespace qv {

namespace {

constexpr double roamingRadius = 4;

const terrain* terrainOf(const server& zone, std::uint32_t playfield) {
  const terrainMap* heights = zone.terrain.get();
  if (!heights && zone.geometry) heights = zone.geometry->terrain.get();
  if (!heights) return nullptr;
  const auto found = heights->find(playfield);
  return found == heights->end() ? nullptr : &found->second;
}

// Uniform in [0, 1).
double uniform(randomSource& random) { return double(random.next() >> 11) * 0x1p-53; }

}  // namespace

quaternion facing(float dx, float dz) {
  const double yaw = std::atan2(double(dx), double(dz));
  return {0, float(std::sin(yaw / 2)), 0, float(std::cos(yaw / 2))};
}

bool followTerrain(const server& zone, character& npc, vec3 before) {
  if (!npc.motion) return true;
  const terrain* ground = terrainOf(zone, npc.playfield);
  if (!ground) return true;
  const vec3& home = npc.motion->home;
  const std::optional<float> h0 = ground->elevation(home[0], home[2]);
  if (!h0) return true;
  const std::optional<float> h = ground->elevation(npc.position[0], npc.position[2]);
  if (!h) {
    npc.position = before;
    return false;
  }
  npc.position[1] = *h + home[1] - *h0;
  return true;
}

std::chrono::seconds roamingPause(const server& zone) {
  return std::chrono::seconds(3 + std::int64_t(zone.random->below(6)));
}

void advanceNPCs(server& zone, wallTime now, actionSlice part) {
  // Each NPC moves by the time since its own last move: that of its part
  // while the step runs in parts, else that of the last whole step.
  std::array<double, actionSlice::parts> dts{};
  for (std::uint32_t p = 0; p < actionSlice::parts; ++p) {
    const wallTime last = zone.npcPartUpdates[p] != wallTime{} ? zone.npcPartUpdates[p] : zone.lastNPCUpdate;
    dts[p] = last == wallTime{} ? 0.25 : std::clamp(std::chrono::duration<double>(now - last).count(), 0.0, 0.25);
  }
  if (part.isWhole()) {
    zone.lastNPCUpdate = now;
    zone.npcPartUpdates = {};
  } else {
    for (std::uint32_t p = 0; p < actionSlice::parts; ++p) {
      if ((part.mask >> p) & 1u) zone.npcPartUpdates[p] = now;
    }
  }

  // The clients whose NPC views are judged below, in the table's order (in
  // parts not every client of a crowded zone at every tick).
  combatOutbox outbox;
  std::vector<std::shared_ptr<worldClient>> judged;
  for (const auto& [id, client] : zone.clients) {
    if (!client || !client->ready || client->loading || !part.has(client->id)) continue;
    judged.push_back(client);
  }

  const movementTables t = movementTablesOf(zone);
  // The set as it stands now: what the stage does to NPCs may change the
  // zone's own set, and the stage walks only those simulated at its start.
  // In parts the set is brought up to date with the period's first part
  // (finding it is a walk over every player); the others take it as it
  // stands, less the NPCs that have left the zone since.
  const auto& set = part.zoneWide() ? simulationNPCs(zone, now) : zone.simulatedNPCs;
  std::vector<std::pair<std::uint32_t, std::shared_ptr<character>>> simulated;
  simulated.reserve(part.isWhole() ? set.size() : set.size() / actionSlice::parts + 1);
  for (const auto& entry : set) {
    if (part.has(entry.first)) simulated.push_back(entry);
  }
  for (const auto& [id, held] : simulated) {
    if (!held) continue;
    if (!part.zoneWide()) {
      const auto live = zone.characters.find(id);
      if (live == zone.characters.end() || live->second != held) continue;
    }
    const double dt = dts[actionSlice::partOf(id)];
    character& npc = *held;
    if (npc.health == 0 || !npc.motion || npc.pet) continue;
    npcMotion& motion = *npc.motion;
    const bool physical = zone.geometry && zone.geometry->physical(npc.playfield);
    if (physical) npc.geometry = zone.geometry;

    if (hasRootEffect(t, npc)) {
      cancelNPCRoute(zone, npc);
      pauseNPCMotion(zone, npc, outbox);
      continue;
    }
    if (advanceNPCPursuit(zone, npc, now, outbox, dt) || npc.fighting != 0) continue;

    if (!motion.roaming) continue;
    if (motion.nextMove == wallTime{}) motion.nextMove = now + std::chrono::milliseconds(250) * ((id % 32) + 1);
    if (now < motion.nextMove) continue;

    if (!motion.moving) {
      const double angle = 2 * std::numbers::pi * uniform(*zone.random);
      const double radius = roamingRadius * std::sqrt(uniform(*zone.random));
      vec3 destination{float(double(motion.home[0]) + std::sin(angle) * radius), motion.home[1],
                       float(double(motion.home[2]) + std::cos(angle) * radius)};
      if (physical) {
        vec3 floor{}, normal{};
        zone.geometry->floor(npc.playfield, terrainOf(zone, npc.playfield), floor, normal, destination);
        destination[1] = floor[1] + 0.01f;
        character copy = npc;
        if (!probeNPCWalk(t, copy, destination)) {
          motion.nextMove = now + roamingPause(zone);
          continue;
        }
      }
      motion.destination = destination;
      motion.moving = true;
      npc.rotation = facing(destination[0] - npc.position[0], destination[2] - npc.position[2]);
      action(t, npc, walkAction);
      queueCombat(zone, outbox, npc, npc, {npcRoutePacket(npc, npc.position)});
      continue;
    }

    const vec3 before = npc.position;
    auto [arrived, blocked] = advanceNPCMotion(zone, npc, dt, motion.destination);
    if (!physical && !followTerrain(zone, npc, before)) arrived = true;
    indexNPC(zone, npc);
    if (arrived || blocked) {
      cancelNPCRoute(zone, npc);
      pauseNPCMotion(zone, npc, outbox);
      motion.nextMove = now + roamingPause(zone);
    }
  }

  // The clients' NPC views: all of them after a whole step; in parts, each
  // part's clients (by id) through that part's own memory, so that each is
  // judged once per period against what changed since its last look.
  const auto judge = [&](std::optional<std::uint32_t> only, std::shared_ptr<npcInterestMemory>& memory) {
    std::vector<std::shared_ptr<worldClient>> viewers;
    for (const auto& client : judged) {
      if (client->loading) continue;
      if (only && actionSlice::partOf(client->id) != *only) continue;
      viewers.push_back(client);
    }
    if (only && viewers.empty()) return;
    auto views = updateNPCInterests(zone, viewers, now, memory);
    for (std::size_t k = 0; k < viewers.size(); ++k) {
      for (auto& message : views[k]) queuePacket(outbox, viewers[k], sharePacket(std::move(message)));
    }
  };
  if (part.isWhole()) {
    judge(std::nullopt, zone.npcInterest);
  } else {
    for (std::uint32_t p = 0; p < actionSlice::parts; ++p) {
      if ((part.mask >> p) & 1u) judge(p, zone.npcPartInterest[p]);
    }
  }
  sendCombatUpdates(zone, outbox, "NPC roaming");
}

}  // namespace qv
