#pragma once
// What the other rules ask of a client's open bank, shop and backpack windows,
// and the end function of each.
#include "gamedata/types.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace qv {

// Whether the client's bank window may stay open where its character now
// stands; false without a bank session. A failed check drops the session.
bool bankAvailable(server& zone, worldClient& client);

// The machine id (or vendor's id) of the client's open shop; 0 without one.
std::uint32_t openShopMachine(const worldClient& client);
// The shop behind an id, if there is one.
std::optional<ShopMachine> shopMachine(const server& zone, const worldClient& client, std::uint32_t id);
// Whether the client may use that shop now.
bool canUseShop(const server& zone, const worldClient& client, const ShopMachine& machine);
// The machine message of a shop machine (or of a vendor's session): its item
// body and the format's fixed words.
std::vector<std::uint8_t> shopMachinePacket(const server& zone, std::uint32_t id, const ShopMachine& machine);
// Gives back the offered items and ends the client's shop session.
error abortShop(server& zone, worldClient& client);
// Opens a shop session on the machine (or vendor) `id`.
error startShop(server& zone, worldClient& client, std::uint32_t id, const ShopMachine& machine);

// End functions: each drops the window without a word to the client and gives
// nothing back, for callers where nothing is left to give back (a new
// connection, a death) or whose own write already put it back.
void endBankSession(worldClient& client);
void endShopSession(worldClient& client);
void closeBackpacks(worldClient& client);

}  // namespace qv
