#include "mission_rules/mission_doors.hpp"

namespace qv {

// stand-in: replaced by mission passage doors
result<std::vector<std::vector<std::uint8_t>>> missionDoorPackets(server&, const character&) {
  return std::vector<std::vector<std::uint8_t>>{};
}

}  // namespace qv
