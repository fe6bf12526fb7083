#include "mission_rules/key_copier.hpp"

namespace qv {

error copyMissionKey(server&, const std::shared_ptr<worldClient>&, const ownedItem&, const ownedItem&) {
  // stand-in: replaced by the mission key copy of mission keys
  return {};
}

}  // namespace qv
