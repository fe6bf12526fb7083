#pragma once
// How fast characters without a password (the login port's default
// characters, browser visitors) may be made, server-wide. Their ids come back
// only once the free ones fall under a reserve, and then only from characters
// absent a day of running time: so within a day no more than the reserve may
// be made, burst included, or the range runs dry before any comes back.
#include "database/player_ids.hpp"
#include "task/address_budget.hpp"

#include <chrono>
#include <cstdint>
#include <memory>

namespace qv {

// The ceiling: an hour's worth at once, then the same again each hour, so
// that a burst and a day of refills stay within the reserve.
// (The reserve and the day are the reclaim's, database/player_ids.hpp.)
inline constexpr auto passwordlessCharactersPerHour =
    static_cast<std::uint32_t>(passwordlessIDReserve / (passwordlessReclaimMinimumAbsence.count() + 1));
inline constexpr std::uint32_t passwordlessCharacterBurst = passwordlessCharactersPerHour;
// Rounded up, so the rate is never above passwordlessCharactersPerHour.
inline constexpr std::chrono::nanoseconds passwordlessCharacterRefill{
    (std::chrono::nanoseconds(std::chrono::hours(1)).count() + passwordlessCharactersPerHour - 1) /
    passwordlessCharactersPerHour};
static_assert(passwordlessCharacterBurst + passwordlessReclaimMinimumAbsence / passwordlessCharacterRefill <=
                  passwordlessIDReserve,
              "a burst and a day of refills must fit in the reserve of passwordless ids");

// The ceiling at these figures, one for the whole server: the login port and
// the browser launch share it.
std::shared_ptr<rateCeiling> passwordlessCharacterCeiling(const clock& clk);

}  // namespace qv
