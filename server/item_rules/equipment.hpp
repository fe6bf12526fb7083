#pragma once
// The messages that show equipment: the echo of an item move, the messages
// that put a refused item back where the client had it, the weapon-unequip
// action, the wear and remove actions and the weapon wielded in slot 6.
#include "items/inventory.hpp"
#include "protocol/message_types.hpp"
#include "protocol/message_packet.hpp"
#include "world/state.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace qv {

// The item move message and the equipment action message.
// Equipment action codes.
inline constexpr std::uint32_t wearAction = 6;
inline constexpr std::uint32_t removeWornAction = 7;
// Character action codes toward the client.

// The character action message (0x5E477770) about the player: an action code
// and four arguments.
std::vector<std::uint8_t> characterActionPacket(std::uint32_t player, const std::array<std::uint32_t, 5>& words);

// The page code the move echo files a slot under: 107 for a backpack
// reference (65536 and above), 101 for 1 to 15, 102 for 16 to 31, 103 for 33
// to 45, 104 for everything else.
std::uint32_t movePage(std::uint32_t slot);
// The echo of an item move from `source` to `destination`, in the layout of
// the client's own move message, which the client takes as the confirmation.
std::vector<std::uint8_t> itemMovePacket(std::uint32_t player, std::uint32_t source, std::uint32_t destination);
// What puts an item the client tried to move from `slot` back: a refusal of
// the backpack or equipment slot, or for an inventory slot two echoes that
// move it away and back (to 65 and back for slot 64, to 64 otherwise).
gameMessages equipmentCorrectionPackets(std::uint32_t player, std::uint32_t slot);
// The character action that empties the weapon hand in the client's view.
std::vector<std::uint8_t> weaponUnequipPacket(std::uint32_t player);

// The equipment action (0x35505644) of `action` (6 wear, 7 remove) for a
// worn item of the character at the item's `Slot`.
std::vector<std::uint8_t> equipmentActionPacket(const server& zone, const character& c, const ownedItem& item,
                                                std::uint32_t action);

// The description of the first wieldable weapon in slot 6; empty when the
// hand holds none.
gameMessages equippedWeaponPackets(const server& zone, const character& c);

}  // namespace qv
