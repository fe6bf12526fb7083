#include "mission_rules/mission_travel.hpp"

#include "missions/accepted_mission.hpp"
#include "world/character_record.hpp"

namespace qv {

// stand-in: replaced by mission entry and exit
result<std::optional<userData>> missionDestination(server&, const character&, const worldClient&) {
  return std::optional<userData>();
}

// stand-in: replaced by mission retirement
result<userData> missionReturn(server& zone, const character& c, const acceptedMission& mission) {
  userData u = userDataOf(*zone.statTables, c);
  u.Playfield = exteriorPlayfield(mission);
  u.Position = mission.offer.definition.Position;
  u.ReturnDoor.reset();
  return u;
}

}  // namespace qv
