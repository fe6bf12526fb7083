#include "mission_rules/mission_ticks.hpp"

namespace qv {

// stand-in: replaced by the mission rules
void advanceMissions(server&, wallTime) {}

}  // namespace qv
