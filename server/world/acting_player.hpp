#pragma once
// What a game message needs of the client that sent it before its handler may
// act, and the one check of it: the dispatch table names each message's needs
// and checks them before the handler runs; a handler that acts for the
// character takes it from `actingPlayer`, which makes the same check for
// callers that reach the handler directly.
#include "world/state.hpp"

#include <memory>

namespace qv {

// Flags; every need includes that the client is still the zone's client of
// its id (a reconnect on another connection replaces it).
enum class requiredState : unsigned {
  current = 0,     // only that
  ready = 1u,      // in the playfield: ready and not loading a playfield
  alive = 2u,      // its character is in this zone with health above 0
  layout = 4u,     // speaks the later client layout
  character = 8u,  // its character is in this zone, alive or not
};
constexpr requiredState operator|(requiredState a, requiredState b) {
  return static_cast<requiredState>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has(requiredState state, requiredState flag) {
  return (static_cast<unsigned>(state) & static_cast<unsigned>(flag)) != 0;
}

// Whether `client` meets `needs` in `zone`.
bool meets(const server& zone, const worldClient& client, requiredState needs);
inline bool meets(const server& zone, const std::shared_ptr<worldClient>& client, requiredState needs) {
  return client && meets(zone, *client, needs);
}

// The character `client` acts for when the client meets `needs` (its character
// is always required here); otherwise null. Shared, so a handler keeps it
// while the zone's table entry may be replaced.
std::shared_ptr<character> actingPlayer(const server& zone, const worldClient& client,
                                        requiredState needs = requiredState::ready | requiredState::alive);
inline std::shared_ptr<character> actingPlayer(const server& zone, const std::shared_ptr<worldClient>& client,
                                               requiredState needs = requiredState::ready | requiredState::alive) {
  return client ? actingPlayer(zone, *client, needs) : nullptr;
}

}  // namespace qv
