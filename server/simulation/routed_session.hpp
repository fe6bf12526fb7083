#pragma once
// The world session of one world connection: finds the zone that holds its
// character, joins it there and hands it every later packet, vicinity line
// and the leave. A browser character still pending is made first, as one
// world operation.
#include "world/world_runtime.hpp"
#include "world/zone_runtime.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class routedWorldSession {
 public:
  explicit routedWorldSession(std::shared_ptr<worldRuntime> w) : world(std::move(w)) {}
  error joinWorldClient(const std::shared_ptr<worldClient>& client, std::uint32_t player);
  void leaveWorldClient(const std::shared_ptr<worldClient>& client);
  void sendVicinity(const std::shared_ptr<worldClient>& client, std::uint32_t kind, std::string text,
                    std::vector<std::uint8_t> metadata);

  const std::shared_ptr<worldRuntime> world;
  std::shared_ptr<zoneRuntime> zone;  // the zone that accepted the join; set once

 private:
  error launchBrowserCharacter(const std::shared_ptr<worldClient>& client, std::uint32_t player);
};

}  // namespace qv
