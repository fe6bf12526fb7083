#pragma once
// The stat messages that announce a player's carried mass (78) and base run
// speed (156).
#include "protocol/message_packet.hpp"
#include "protocol/packed_messages.hpp"
#include "stats/stats.hpp"
#include "world/state.hpp"

namespace qv {

gameMessages playerMovementMassPackets(const server& zone, const character& c);
// The same appended to `out`, from the base stats the caller already has.
void playerMovementMassPackets(const server& zone, const character& c, const characterStats& base, packedMessages& out);

}  // namespace qv
