#include "database/passwordless_pace.hpp"

#include <fmt/core.h>

namespace qv {

std::shared_ptr<rateCeiling> passwordlessCharacterCeiling(const clock& clk) {
  return std::make_shared<rateCeiling>(
      clk, passwordlessCharacterBurst, passwordlessCharacterRefill,
      fmt::format("New characters without a password refused: the server's ceiling of {} an hour is reached",
                  passwordlessCharactersPerHour));
}

}  // namespace qv
