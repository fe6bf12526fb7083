#include "session/world_items.hpp"

namespace qv {

// stand-in: replaced by world items
error stageMissionObjective(server&, itemStore&, const acceptedMission&) { return {}; }

// stand-in: replaced by world items
result<gameMessages> worldScenePackets(server&, const character&) { return gameMessages{}; }

// stand-in: replaced by world items
error takeWorldItem(server&, const std::shared_ptr<worldClient>&, std::span<const std::uint8_t>) { return {}; }

}  // namespace qv
