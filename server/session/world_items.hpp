#pragma once
// The fixed scene of a playfield that a later-layout client is shown: doors,
// world items and shop machines. None of them is built yet, so the body does
// the least its contract asks; the world item rules replace it.
#include "protocol/message_packet.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

namespace qv {

// The world scene messages for the character's playfield: none yet.
result<gameMessages> worldScenePackets(server& zone, const character& c);

}  // namespace qv
