#pragma once
// The stat messages that announce a player's carried mass (78) and base run
// speed (156).
#include "protocol/message_packet.hpp"
#include "world/state.hpp"

namespace qv {

gameMessages playerMovementMassPackets(const server& zone, const character& c);

}  // namespace qv
