#include "missions/mission_store.hpp"

#include <fmt/format.h>

#include <utility>

namespace qv {

const std::string& missionColumns() {
  static const std::string columns = [] {
    std::string out;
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
    std::string values = "?";
    acceptedMission m;
    fields(m, [&](std::string_view, auto&) { values += ", ?"; });
    return fmt::format("INSERT INTO missions (id, {}) VALUES ({}) RETURNING id", missionColumns(), values);
  }();
  return sql;
}

// Runs a statement that returns one row, binding `bind` first; no row is noRows().
template <typename Bind>
result<std::int64_t> returningRow(transaction& tx, std::string_view sql, Bind&& bind) {
  auto st = tx.prepare(sql);
  if (!st) return fail(st.error());
  if (auto err = bind(*st)) return fail(err);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(noRows());
  auto id = st->column<std::int64_t>(0);
  if (!id) return fail(id.error());
  if (auto err = st->run()) return fail(err);
  return *id;
}

}  // namespace

error insertMission(transaction& tx, acceptedMission& mission) {
  auto world = tx.queryValue<std::uint32_t>(
      "UPDATE world SET last_playfield_id=last_playfield_id+1 WHERE id=1 AND last_playfield_id<4294967295 "
      "RETURNING last_playfield_id");
  if (!world) return wrapf(world.error(), "allocate mission world: {}", world.error());
  if (!*world) return wrapf(noRows(), "allocate mission world: {}", noRows());
  mission.world = **world;

  auto saved = returningRow(tx, insertMissionSQL(), [&](statement& st) {
    int param = 0;
    error err = st.bind(++param, mission.id);
    fields(std::as_const(mission), [&](std::string_view, const auto& v) {
      if (!err) err = st.bind(++param, v);
    });
    return err;
  });
  if (!saved) return wrapf(saved.error(), "save mission {}: {}", mission.id, saved.error());

  auto key = returningRow(tx, "INSERT INTO mission_keys (item_id, mission_id) VALUES (?, ?) RETURNING item_id",
                          [&](statement& st) { return st.bindAll(mission.id, mission.id); });
  if (!key) return wrapf(key.error(), "save mission {} key: {}", mission.id, key.error());

  for (auto& door : mission.doors) {
    auto id = returningRow(tx, "INSERT INTO mission_doors (mission_id,passage,template) VALUES (?,?,?) RETURNING id",
                           [&](statement& st) { return st.bindAll(mission.id, door.passage, door.templateID); });
    if (!id) return wrapf(id.error(), "save mission {} door: {}", mission.id, id.error());
    door.id = static_cast<std::uint32_t>(*id);
  }
  return {};
}

}  // namespace qv
