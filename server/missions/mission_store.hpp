#pragma once
// How an accepted mission is stored: its 26 columns of the `missions` row,
// its first key and its passage doors. The insert runs inside the item
// write's transaction, which also allocates the mission's private world.
#include "database/mission_rows.hpp"
#include "database/sql.hpp"
#include "missions/accepted_mission.hpp"
#include "task/error.hpp"
#include "protocol/identity_types.hpp"

#include <concepts>
#include <string>
#include <type_traits>
#include <string_view>

namespace qv {

// `fields` of a mission: the 26 stored fields after the id, each handed to
// `f(column, value&)` in column order; the insert binds them and the load
// scans them through the same walk.
template <typename Mission, typename F>
requires std::same_as<std::remove_const_t<Mission>, acceptedMission>
void fields(Mission& m, F&& f) {
  f("owner_id", m.owner);
  f("booth_id", m.offer.booth);
  f("seed", m.offer.seed);
  f("difficulty", m.offer.difficulty);
  f("dimension_0", m.offer.dimensions[0]);
  f("dimension_1", m.offer.dimensions[1]);
  f("dimension_2", m.offer.dimensions[2]);
  f("dimension_3", m.offer.dimensions[3]);
  f("dimension_4", m.offer.dimensions[4]);
  f("dimension_5", m.offer.dimensions[5]);
  f("originator", m.offer.originator);
  f("description", m.offer.definition.Description);
  f("playfield", m.offer.definition.Playfield);
  f("entrance", m.offer.definition.Entrance);
  f("position_x", m.offer.definition.Position[0]);
  f("position_y", m.offer.definition.Position[1]);
  f("position_z", m.offer.definition.Position[2]);
  f("objective_item", m.offer.definition.ObjectiveItem);
  f("credits", m.offer.definition.Credits);
  f("reward_item", m.offer.definition.RewardItem);
  f("reward_quality", m.offer.definition.RewardQuality);
  f("expires_at", m.expiresAt);
  f("world_id", m.world);
  f("layout", m.layout);
  f("objective_id", m.objective);
  f("completed", m.completed);
}

// "owner_id, booth_id, ..., completed": the columns of `fields`.
const std::string& missionColumns();

// `insertMission`: allocates the mission's private world from the world row
// (into `mission.world`), inserts its `missions` row, its first key row (the
// item whose id is the mission id) and one `mission_doors` row per door in
// list order, each door taking its new row id. Errors: "allocate mission
// world: %w", "save mission %d: %w", "save mission %d key: %w", "save
// mission %d door: %w".
error insertMission(transaction& tx, acceptedMission& mission);

}  // namespace qv
