#include "mission_rules/mission_key_packet.hpp"

namespace qv {

std::vector<std::uint8_t> missionKeyPacket(std::uint32_t, std::uint32_t, const ownedItem&, std::uint8_t,
                                           std::string_view) {
  // stand-in: replaced by mission keys
  return {};
}

}  // namespace qv
