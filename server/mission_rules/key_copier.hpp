#pragma once
// Mission keys: the key copier (template 28564 dropped onto a mission key
// makes a second key for the same mission, reached through item
// combination) and the description of a key shown to a trading partner.
#include "items/inventory.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::uint32_t keyCopierTemplate = 28564;

// Copies `key` with `copier`, both in the general inventory, or refuses.
error copyMissionKey(server& zone, const std::shared_ptr<worldClient>& client, const ownedItem& copier,
                     const ownedItem& key);

// Whether the item is a mission key (its kind and template).
bool isMissionKey(const ownedItem& item);

// The key's description message (0x3B11256F, identity (51053, key id)): the
// owner, the playfield, the container byte and slot, the key's template,
// quality and quality range, and `text` closed by a zero byte.
std::vector<std::uint8_t> missionKeyPacket(const gameContent& content, std::uint32_t owner, std::uint32_t playfield,
                                           const ownedItem& key, std::uint8_t container, std::string_view text);

}  // namespace qv
