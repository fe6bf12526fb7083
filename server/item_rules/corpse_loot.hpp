#pragma once
// Corpse loot: who may loot a corpse, the loot window (opened and closed by a
// use of the corpse, closed by action 142), the corpse's credits paid on the
// first granted use, and an item taken from the window into the inventory,
// with every other open window on the corpse kept up to date. Zone task only.
#include "task/clock.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <set>
#include <vector>

namespace qv {

// Whether the client may loot the corpse of `npc` now: a corpse it knows, on
// its playfield, its own (or its team's, as the loot order allows), not
// expired, within 5 m of where the player is now.
bool canLoot(const server& zone, const worldClient& client, std::uint32_t npc, wallTime now);

// The loot list (0x4E536976) of the corpse of `npc` for `player`; `open` when
// the window is being opened.
std::vector<std::uint8_t> lootInventoryPacket(const server& zone, std::uint32_t player, const character& npc,
                                              bool open);

// Ends the client's loot window without a word to it (the end function of
// the loot window, `worldClient::lootCorpse`).
void closeLootWindow(worldClient& client);

// After corpses went (`removed`) or lost items (`changed`): each client whose
// loot window shows a removed corpse is sent the window's close and has it
// ended; one that shows a changed corpse still in the zone is sent the
// corpse's new list.
void corpsesChanged(server& zone, const std::set<std::uint32_t>& removed, const std::set<std::uint32_t>& changed,
                    combatOutbox& outbox);

}  // namespace qv
