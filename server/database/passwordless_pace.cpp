/*
 * Builds the two server-wide ceilings on new characters and charges a named creation against its
 * ceiling and the network's budget. Each builder call makes a new ceiling with a count of its own,
 * so callers must share one pointer for the hourly limit to cover the whole server.
 */
#include "database/passwordless_pace.hpp"

#include <fmt/core.h>

namespace qv {

std::shared_ptr<rateCeiling> passwordlessCharacterCeiling(const clock& clk) {
  return std::make_shared<rateCeiling>(
      clk, passwordlessCharacterBurst, passwordlessCharacterRefill,
      fmt::format("New characters without a password refused: the server's ceiling of {} an hour is reached",
                  passwordlessCharactersPerHour),
      passwordlessCharactersKeptForNew);
}

std::shared_ptr<rateCeiling> namedCharacterCeiling(const clock& clk) {
  return std::make_shared<rateCeiling>(
      clk, namedCharacterBurst, namedCharacterRefill,
      fmt::format("New named characters refused: the server's ceiling of {} an hour is reached",
                  namedCharactersPerHour),
      namedCharactersKeptForNew);
}

bool takeNamedCharacter(addressBudget* budget, rateCeiling* named, const std::string& ip) {
  // The creation routes' own charge, kept at once.
  budgetCharge charge(budget, named, ip, namedCharacterUnits);
  if (!charge.take()) return false;
  // Reached only after a successful take, so a refused creation is never kept.
  charge.keep();
  return true;
}

}  // namespace qv
