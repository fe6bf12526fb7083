#include "movement/movement_stats.hpp"

#include "movement/movement.hpp"
#include "world/character_stats.hpp"

namespace qv {

gameMessages playerMovementMassPackets(const server& zone, const character& c) {
  const movementTables tables{gameTables(zone), *zone.statTables};
  const std::int32_t carried = movementMass(tables, c).first;
  const std::uint16_t runSpeed = baseStats(*zone.statTables, c).Speed.RunSpeed;
  gameMessages out;
  out.push_back(characterStatPacket(c.id, 78, static_cast<std::uint32_t>(carried)));
  out.push_back(characterStatPacket(c.id, 156, runSpeed));
  return out;
}

}  // namespace qv
