#pragma once
// What the console's checks in a real browser share: a server of their own,
// the address its console is reached at, and a stored player for the pages
// to show.
#include "e2e/world_e2e.hpp"

#include <string>

namespace qv::testing {

struct consoleBrowserE2E : worldE2E {
  // The base URL of the started server's plain HTTP port.
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(ports.http) + "/"; }

  // A level-7 player standing in the training field (playfield 950) who logs
  // in with "pikes".
  static void storeBrowsedPlayer(database& db, std::uint32_t id, const std::string& name) {
    storeCharacter(db, id, name, "pikes",
                   {{"playfield", 950},
                    {"position_x", 52.5f},
                    {"position_y", 14.75f},
                    {"position_z", 56.5f},
                    {"rotation_w", 1},
                    {"level", 7},
                    {"profession", 4},
                    {"appearance_breed", 1}});
  }
};

}  // namespace qv::testing
