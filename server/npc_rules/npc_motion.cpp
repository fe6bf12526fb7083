#include "npc_rules/npc_motion.hpp"

#include "movement/movement.hpp"
#include "movement/movement_packets.hpp"
#include "npc_rules/npc_packets.hpp"

namespace qv {

namespace {

constexpr std::uint32_t fullStop = 19;
constexpr std::uint32_t walk = 22;

}  // namespace

void cancelNPCRoute(server&, character&) {
  // stand-in: replaced by the route requests of NPC route planning
}

void pauseNPCMotion(server& zone, character& npc, combatOutbox& outbox) {
  if (!npc.motion || !npc.motion->moving) return;
  npc.motion->moving = false;
  if (npc.movement) {
    npc.movement->velocity = {};
    npc.movement->speed = 0;
  }
  const movementTables tables = movementTablesOf(zone);
  action(tables, npc, fullStop);
  action(tables, npc, walk);
  queueCombat(zone, outbox, npc, npc, {npcRoutePacket(npc, npc.position), npcMovementPacket(npc, walk)});
}

}  // namespace qv
