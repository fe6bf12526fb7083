#pragma once
// How fast new characters may be made, server-wide. Characters without a
// password (the login port's default characters, browser visitors) come back
// only once the free ids fall under a reserve, and then only from characters
// absent a day of running time; named ones (browser creations) never come
// back and take the lowest free id, one given back included. So within a day
// no more of both together than the reserve may be made, bursts included, or
// the range runs dry before any comes back.
#include "database/player_ids.hpp"
#include "task/address_budget.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qv {

// Both ceilings: an hour's worth at once, then the same again each hour.
// Named characters get a sixth of the hour: they are made by players who
// chose a name and a password, far fewer than visitors, and every one of them
// is an id gone for good.
// (The reserve and the day are the reclaim's, database/player_ids.hpp.)
inline constexpr auto newCharactersPerHour =
    static_cast<std::uint32_t>(passwordlessIDReserve / (passwordlessReclaimMinimumAbsence.count() + 1));
inline constexpr std::uint32_t namedCharactersPerHour = newCharactersPerHour / 6;
inline constexpr std::uint32_t passwordlessCharactersPerHour = newCharactersPerHour - namedCharactersPerHour;
inline constexpr std::uint32_t passwordlessCharacterBurst = passwordlessCharactersPerHour;
inline constexpr std::uint32_t namedCharacterBurst = namedCharactersPerHour;

// One unit an hour's worth divided by `perHour`, rounded up, so the rate is
// never above perHour.
constexpr std::chrono::nanoseconds ceilingRefill(std::uint32_t perHour) {
  return std::chrono::nanoseconds{(std::chrono::nanoseconds(std::chrono::hours(1)).count() + perHour - 1) / perHour};
}
inline constexpr std::chrono::nanoseconds passwordlessCharacterRefill = ceilingRefill(passwordlessCharactersPerHour);
inline constexpr std::chrono::nanoseconds namedCharacterRefill = ceilingRefill(namedCharactersPerHour);
static_assert(passwordlessCharacterBurst + passwordlessReclaimMinimumAbsence / passwordlessCharacterRefill +
                      namedCharacterBurst + passwordlessReclaimMinimumAbsence / namedCharacterRefill <=
                  passwordlessIDReserve,
              "the bursts and a day of refills of both ceilings must fit in the reserve of passwordless ids");

// Named characters never give their ids back: the server warns once the ids
// they can still take would last fewer than this many days at their ceiling.
inline constexpr std::int64_t namedIDWarningDays = 3;
inline constexpr std::int64_t namedIDsLowWater = std::int64_t{namedCharactersPerHour} * 24 * namedIDWarningDays;

// The part of each ceiling only a network new to it may spend (one that took
// nothing from it in the last hour): a quarter.
inline constexpr std::uint32_t passwordlessCharactersKeptForNew = passwordlessCharacterBurst / 4;
inline constexpr std::uint32_t namedCharactersKeptForNew = namedCharacterBurst / 4;

// A named character spends this many units of its network's budget (the one
// every new character spends): its ceiling is that much smaller than the
// passwordless one's, and so each network's share of it stays the same small
// part.
inline constexpr std::uint32_t namedCharacterUnits = passwordlessCharactersPerHour / namedCharactersPerHour;
static_assert(namedCharacterUnits <= defaultCharacterBurst, "a named character must fit in one address's burst");

// The ceilings at these figures, one of each for the whole server: the login
// port's default characters and the browser launch share the passwordless
// one, the browser's creation form and creator the named one.
std::shared_ptr<rateCeiling> passwordlessCharacterCeiling(const clock& clk);
std::shared_ptr<rateCeiling> namedCharacterCeiling(const clock& clk);

// What a new named character for `ip` costs: namedCharacterUnits of its
// budget and a unit of the named ceiling, either of which may be null (none);
// the same `budgetCharge` the creation routes take, kept.
bool takeNamedCharacter(addressBudget* budget, rateCeiling* named, const std::string& ip);

}  // namespace qv
