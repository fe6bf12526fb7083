#pragma once
// What other subsystems ask of worn equipment. The equipment rules are not
// built yet, so each body does the least its contract asks; the rules
// replace the bodies.
#include "items/inventory.hpp"
#include "protocol/message_packet.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <vector>

namespace qv {

// The equipment action message of `action` for a worn item: none yet.
std::vector<std::uint8_t> equipmentActionPacket(const server& zone, const character& c, const ownedItem& item,
                                                std::uint32_t action);

// The message of the weapon wielded in slot 6: none yet.
gameMessages equippedWeaponPackets(const server& zone, const character& c);

}  // namespace qv
