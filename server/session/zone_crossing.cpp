#include "session/zone_crossing.hpp"

namespace qv {

// stand-in: replaced by zone crossings
result<std::optional<userData>> zoneDestination(server&, character&, worldClient&) {
  return std::optional<userData>();
}

// stand-in: replaced by zone crossings
void advanceZoneCrossings(server&, wallTime) {}

}  // namespace qv
