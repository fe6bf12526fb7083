#pragma once
// The description of a mission key item, shown to a trading partner when a
// key is offered.
#include "items/inventory.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv {

// The key description (0x3B11256F) for identity (51053, key id): the owner,
// the playfield, the container byte and the key's slot, template and
// quality, and `text`. Empty until mission keys are built; an empty message
// is not sent.
std::vector<std::uint8_t> missionKeyPacket(std::uint32_t owner, std::uint32_t playfield, const ownedItem& key,
                                           std::uint8_t container, std::string_view text);

}  // namespace qv
