#pragma once
// The features a use message is handed to once the use of an owned item or
// a world terminal has been checked (`handleOwnedItemUse`,
// `handleTerminalUse`, item_rules/handlers.hpp): each receives the client and
// the whole 48-byte use message, answers the use itself and returns only
// errors of saving or sending. An index is the item's position in the list
// the message names: the backpack's contents for a backpack slot (kind 107),
// `Items` otherwise. The recognisers tell an item's feature from its
// template. Zone task only.
#include "gamedata/types.hpp"
#include "items/inventory.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qv {

using useMessageBytes = std::span<const std::uint8_t>;

// ---- owned items

// The snake jab item (template 117610), used on the current target.
error useSnakeJab(server& zone, const std::shared_ptr<worldClient>& client, const ownedItem& item,
                  useMessageBytes message);
// The engineer shell (template 43328): summons the automaton.
error useEngineerShell(server& zone, const std::shared_ptr<worldClient>& client, std::size_t index,
                       useMessageBytes message);
// The portable implant clinic (template 43552).
error useClinic(server& zone, const std::shared_ptr<worldClient>& client, std::size_t index, useMessageBytes message);
// Learns the nano program of a crystal and uses the crystal up.
error learnNano(server& zone, const std::shared_ptr<worldClient>& client, std::size_t index, useMessageBytes message);
// The nano program a crystal template teaches; 0 for no crystal of a program
// the zone can cast.
std::uint32_t nanoCrystalProgram(const server& zone, std::uint32_t templateID);

// A token item feeds one of the two token counters (stat 62 or 75).
std::optional<std::uint32_t> tokenUpload(const gameContent& content, const ownedItem& item);
error uploadToken(server& zone, const std::shared_ptr<worldClient>& client, std::size_t index, useMessageBytes message,
                  std::uint32_t stat);
// A map item sets bits of the three map flag words.
std::optional<std::array<std::uint32_t, 3>> mapUpload(const gameContent& content, const ownedItem& item);
error uploadMap(server& zone, const std::shared_ptr<worldClient>& client, std::size_t index, useMessageBytes message,
                const std::array<std::uint32_t, 3>& flags);

// What a resource kit restores and the skill it locks, at the item's quality.
struct kitEffect {
  std::uint32_t healthMinimum = 0;
  std::uint32_t healthMaximum = 0;  // 0: no health effect
  std::uint32_t nanoMinimum = 0;
  std::uint32_t nanoMaximum = 0;  // 0: no nano effect
  std::uint32_t skill = 0;
  std::uint32_t lockSeconds = 0;
  std::string text;
};
std::optional<kitEffect> resourceKit(const gameContent& content, const ownedItem& item);
error useResourceKit(server& zone, const std::shared_ptr<worldClient>& client, std::size_t index,
                     useMessageBytes message, const kitEffect& kit);

// ---- world terminals and objects

// A clinic terminal of the clinic table.
error handleStationaryClinicUse(server& zone, const std::shared_ptr<worldClient>& client, useMessageBytes message);
// Items lying in the world and information terminals: session/world_items.hpp
// and session/information.hpp.

}  // namespace qv
