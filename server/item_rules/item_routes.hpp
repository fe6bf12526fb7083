#pragma once
// The item features the inventory messages hand a message over to
// (reclaim, backpacks, the bank, container moves, corpse loot, stacks), the
// client's backpack handles, and the two backpack window messages the
// inventory messages send themselves. Zone task only.
#include "items/inventory.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qv {

// A client's handle onto one container: the container's item id and
// whether its window is shown. Handles are numbered from 1 per client.
struct openContainer {
  std::uint32_t id = 0;
  bool open = false;
};

// The window close message (0x2049527C) of a container.
std::vector<std::uint8_t> backpackClosePacket(std::uint32_t player, std::uint32_t container);
// The container contents message (0x4E536976): every item of `items` with
// its slot, count, identity, template pair and quality, then the container
// and its handle.
std::vector<std::uint8_t> backpackInventoryPacket(const server& zone, std::uint32_t player, std::uint32_t container,
                                                  std::uint32_t handle, std::span<const ownedItem> items);

// A move from the reclaim window (page 106); makes its own checks.
error takeReclaim(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// A character action on a slot of an open backpack (page 107, a handle).
error handleBackpackAction(server& zone, const std::shared_ptr<worldClient>& client,
                           std::span<const std::uint8_t> message);
// A character action on a bank slot (page 105): splits, joins and deletes.
error handleBankAction(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// A move into, out of or between containers and the bank.
error moveContainerItem(server& zone, const std::shared_ptr<worldClient>& client,
                        std::span<const std::uint8_t> message);
// A move out of the corpse loot window (page 107, handle 0).
error takeLoot(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// Resends the general inventory's stacks so that the client's view agrees;
// `kept` names a slot whose item the client keeps as it shows it (0: none).
error syncStackSource(server& zone, worldClient& client, std::uint32_t kept);
// Resends a page the client's view of which disagrees after a refused
// stack request: the bank list (page 105), the general inventory's stacks
// (container 0), or the contents of the container to the handle that shows
// it.
error syncStackPage(server& zone, const std::shared_ptr<worldClient>& client, std::uint32_t page,
                    std::uint32_t container);
// A split (52) or join (53) of the stack at `index` of the list the
// message's page names (general inventory, bank or an open backpack).
error changeStack(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message,
                  std::size_t index);

}  // namespace qv
