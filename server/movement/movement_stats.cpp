#include "movement/movement_stats.hpp"

namespace qv {

// Stand-in until the movement step is built.
gameMessages playerMovementMassPackets(const server&, const character&) { return {}; }

}  // namespace qv
