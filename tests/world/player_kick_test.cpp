// Which connections an administrator's kick reaches.
#include "world/player_kick.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

TEST(PlayerKick, AKickByIdMatchesTheCharacterAndAByAddressEveryConnectionFromIt) {
  struct kickCase {
    kickTarget target;
    std::uint32_t character;
    std::string remote;
    bool matches;
  };
  const std::vector<kickCase> cases = {
      {{5, ""}, 5, "10.0.0.1:4000", true},
      {{5, ""}, 6, "10.0.0.1:4000", false},
      {{5, "10.0.0.1"}, 6, "10.0.0.1:4000", true},   // another player from the banned address
      {{5, "10.0.0.1"}, 5, "10.0.0.2:4000", false},  // the player itself elsewhere: an address ban only
      {{5, "10.0.0.1"}, 7, "[::ffff:10.0.0.1]:4000", true},
      {{5, "2001:db8::1"}, 7, "[2001:0db8:0::1]:4000", true},
      {{5, "10.0.0.1"}, 7, "10.0.0.1", false},  // no port: no address
      {{5, "10.0.0.1"}, 7, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kickMatches(c.target, c.character, c.remote, nullptr), c.matches)
        << c.target.player << " " << c.target.ip << " / " << c.character << " " << c.remote;
  }
}

}  // namespace
}  // namespace qv
