#include "session/zone_crossing.hpp"

namespace qv {

// Stand-ins until zone crossings and the replacement are built: nobody
// leaves.

result<std::optional<userData>> zoneDestination(server&, character&, worldClient&) {
  return std::optional<userData>();
}

error updateUser(server&, const userData&) { return {}; }

}  // namespace qv
