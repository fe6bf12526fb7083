/*
 * Decides whether a client may act in a zone. Registration is checked first, then the flags asked
 * for, and actingPlayer builds on the same check to hand out the character.
 */
#include "world/acting_player.hpp"

namespace qv {

namespace {

const std::shared_ptr<character>* actingEntryOf(const server& zone, std::uint32_t id) {
  const auto found = zone.characters.find(id);
  return found == zone.characters.end() || !found->second ? nullptr : &found->second;
}

}  // namespace

bool meets(const server& zone, const worldClient& client, requiredState needs) {
  const auto registered = zone.clients.find(client.id);
  // The same id is not enough: a replaced connection still carries it, so the objects themselves
  // are compared.
  if (registered == zone.clients.end() || registered->second.get() != &client) return false;
  if (has(needs, requiredState::ready) && (!client.ready || client.loading)) return false;
  if (has(needs, requiredState::layout) && !client.target) return false;
  if (has(needs, requiredState::alive) || has(needs, requiredState::character)) {
    const auto* held = actingEntryOf(zone, client.id);
    if (!held || (has(needs, requiredState::alive) && (*held)->health == 0)) return false;
  }
  return true;
}

std::shared_ptr<character> actingPlayer(const server& zone, const worldClient& client, requiredState needs) {
  // Adding the character flag guarantees that the lookup below finds a non-null entry.
  if (!meets(zone, client, needs | requiredState::character)) return nullptr;
  return *actingEntryOf(zone, client.id);
}

}  // namespace qv
