/*
 * Works out the carried mass and pairs it with the base run speed as two stat messages; the
 * shorter overload computes the base stats itself and hands over to the appending one.
 */
#include "movement/movement_stats.hpp"

#include "movement/movement.hpp"
#include "world/character_stats.hpp"

namespace qv {

void playerMovementMassPackets(const server& zone, const character& c, const characterStats& base,
                               packedMessages& out) {
  const movementTables tables{gameTables(zone), *zone.statTables};
  const std::int32_t carried = movementMass(tables, c).first;
  out.characterStat(c.id, 78, static_cast<std::uint32_t>(carried));
  out.characterStat(c.id, 156, base.Speed.RunSpeed);
}

gameMessages playerMovementMassPackets(const server& zone, const character& c) {
  packedMessages out;
  playerMovementMassPackets(zone, c, baseStats(*zone.statTables, c), out);
  return out.messages();
}

}  // namespace qv
