#pragma once
// The fixed scene of a playfield as a later-layout client must see it.
#include "protocol/message_packet.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

namespace qv {

// Everything of the character's playfield's fixed scene.
result<gameMessages> worldScenePackets(server& zone, const character& c);

}  // namespace qv
