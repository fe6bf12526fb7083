#pragma once
// The bank: a player's 102 slots, open at a bank terminal or anywhere with
// the remote bank item while the character stays within 5 m of where it was
// opened. The session, its reach and the bank list (the unique-item test
// `carriesUnique` is in items/equipment.hpp). `bankAvailable` is in item_rules/sessions.hpp,
// `handleBankClose` in item_rules/handlers.hpp and `handleBankAction` in
// item_rules/item_routes.hpp. Zone task only.
#include "items/inventory.hpp"
#include "protocol/message_types.hpp"
#include "task/error.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qv {

// The bank contents message.
// The remote bank item.
inline constexpr std::uint32_t remoteBankTemplate = 205736;

// An open bank: where the character stood when it was opened.
struct bankSession {
  std::uint32_t playfield = 0;
  vec3 position{};
};

// The use of a bank terminal (kind 51005, a key of the bank table).
error handleBankUse(server& zone, const std::shared_ptr<worldClient>& client, std::span<const std::uint8_t> message);
// The remote bank item, or any item used from a backpack that no other
// feature takes (which it refuses).
error useRemoteBank(server& zone, const std::shared_ptr<worldClient>& client, const ownedItem& item,
                    std::span<const std::uint8_t> message);
// Opens the bank where the character stands now and sends the bank list;
// nothing during a player trade. Ends an open shop first.
error openBank(server& zone, worldClient& client);

// The bank list (0x343C287F) of the character.
std::vector<std::uint8_t> bankInventoryPacket(const server& zone, const character& c);

}  // namespace qv
