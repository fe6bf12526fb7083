#pragma once
// The messages that show a character to clients: the character message (how
// a player or NPC looks and moves), the full character message a player gets
// of itself at the join, the combat stat messages others need, and the title.
#include "protocol/message_packet.hpp"
#include "protocol/packed_messages.hpp"
#include "stats/stats.hpp"
#include "task/clock.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <vector>

namespace qv {

// The character message (0x271B3A6B) of a player or an NPC. Only reads.
std::vector<std::uint8_t> characterPacket(const server& zone, const character& c);
// The same from the character's base stats, which the caller already has.
std::vector<std::uint8_t> characterPacket(const server& zone, const character& c, const characterStats& base);
// That message appended to `out`.
void characterPacket(const server& zone, const character& c, const characterStats& base, packedMessages& out);
// The character message of an NPC as `characterPacket` builds it, kept by the
// zone and built again only once something it is made from has changed: a
// crowd joining beside many NPCs asks for each of them once per joiner.
const std::vector<std::uint8_t>& keptCharacterPacket(server& zone, const character& npc);

// The title message of a player.
std::vector<std::uint8_t> characterTitlePacket(const server& zone, const character& c);
// That message appended to `out`.
void characterTitlePacket(const character& c, packedMessages& out);

// The full character message (0x29304349) of a player; `now` decides which
// skill locks are still running.
std::vector<std::uint8_t> fullCharacterPacket(const server& zone, const character& c, wallTime now);

// The fourteen combat stat messages of a player, then its movement mass
// messages.
gameMessages playerCombatStatPackets(const server& zone, const character& c);
// The same appended to `out`, from the character's base stats.
void playerCombatStatPackets(const server& zone, const character& c, const characterStats& base, packedMessages& out);

}  // namespace qv
