#pragma once
// The world session of one world connection: finds the zone that holds its
// character and joins it there; the connection then posts every later
// packet, vicinity line and the leave to that zone (`zone`). A browser character still pending is made first, as one
// world operation.
#include "world/owner_road.hpp"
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
  // The join on the calling thread, blocking until the zone answers.
  error joinWorldClient(const std::shared_ptr<worldClient>& client, std::uint32_t player);
  // The same in parts, for a caller that awaits the zone's answer without
  // holding a thread: prepareJoin (it may block: only when joinNeedsPreparation
  // says so), the road to the zone (driven by the caller), then joined with
  // its answer.
  bool joinNeedsPreparation(const worldClient& client) const;
  error prepareJoin(const std::shared_ptr<worldClient>& client, std::uint32_t player);
  std::unique_ptr<ownerRoad> joinRoad(const std::shared_ptr<worldClient>& client, std::uint32_t player) const;
  error joined(const ownerAnswer& answer, std::uint32_t player);

  const std::shared_ptr<worldRuntime> world;
  std::shared_ptr<zoneRuntime> zone;  // the zone that accepted the join; set once

 private:
  error launchBrowserCharacter(const std::shared_ptr<worldClient>& client, std::uint32_t player);
};

}  // namespace qv
