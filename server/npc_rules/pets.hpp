#pragma once
// What other subsystems ask of pets. Pets are not summoned yet, so the body
// does the least its contract asks; the pet rules replace it.
#include "protocol/message_packet.hpp"
#include "world/state.hpp"

namespace qv {

// The pet membership and follow messages of an owner: none while no pet exists.
gameMessages petOwnerPackets(server& zone, const character& owner);

}  // namespace qv
