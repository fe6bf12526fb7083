/*
 * Decides, from the zone's character and client tables and the asking client's own lists of known
 * NPCs and players, whether a follow of the target may be shown to or taken from that client.
 */
#include "movement/follow_rule.hpp"

namespace qv {

bool canFollow(const server& zone, const worldClient& client, const character& target) {
  if (target.health == 0) return false;
  const auto own = zone.characters.find(client.id);
  if (own == zone.characters.end() || !own->second || own->second->playfield != target.playfield) return false;
  if (target.npc) return client.npcs.contains(target.id);
  const auto theirs = zone.clients.find(target.id);
  if (theirs == zone.clients.end() || !theirs->second->ready || theirs->second->loading) return false;
  return target.id == client.id || client.players.contains(target.id);
}

}  // namespace qv
