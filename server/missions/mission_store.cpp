/*
 * Writes a newly accepted mission through the caller's transaction. The column list and the bound
 * values both come from walking `fields`, so names, count and parameters keep one order.
 * insertMission takes the world first, since world_id is among the bound columns, then writes the
 * mission row, its key and its doors, and stops at the first error.
 */
#include "missions/mission_store.hpp"

#include "database/mission_rows.hpp"

#include <utility>

namespace qv {

const std::string& missionColumns() {
  static const std::string columns = [] {
    std::string out;
    // A default mission serves only to walk the names; the string is built once and kept.
    acceptedMission m;
    fields(m, [&](std::string_view name, auto&) {
      if (!out.empty()) out += ", ";
      out += name;
    });
    return out;
  }();
  return columns;
}

namespace {

const std::string& insertMissionSQL() {
  static const std::string sql = [] {
    std::size_t count = 0;
    acceptedMission m;
    fields(m, [&](std::string_view, auto&) { ++count; });
    return insertMissionStatement(missionColumns(), count);
  }();
  return sql;
}

}  // namespace

error insertMission(transaction& tx, acceptedMission& mission) {
  auto world = nextMissionWorld(tx);
  if (!world) return wrapf(world.error(), "allocate mission world: {}", world.error());
  if (!*world) return wrapf(noRows(), "allocate mission world: {}", noRows());
  mission.world = **world;

  auto saved = returningRow(tx, insertMissionSQL(), [&](statement& st) {
    // Parameter 1 is the id and the fields take 2 to 27; after a failed bind the rest are skipped.
    int param = 0;
    error err = st.bind(++param, mission.id);
    fields(std::as_const(mission), [&](std::string_view, const auto& v) {
      if (!err) err = st.bind(++param, v);
    });
    return err;
  });
  if (!saved) return wrapf(saved.error(), "save mission {}: {}", mission.id, saved.error());

  auto key = insertMissionKey(tx, mission.id);
  if (!key) return wrapf(key.error(), "save mission {} key: {}", mission.id, key.error());

  for (auto& door : mission.doors) {
    auto id = insertMissionDoor(tx, mission.id, door.passage, door.templateID);
    if (!id) return wrapf(id.error(), "save mission {} door: {}", mission.id, id.error());
    door.id = static_cast<std::uint32_t>(*id);
  }
  return {};
}

}  // namespace qv
