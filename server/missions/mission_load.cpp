/*
 * Reads the stored missions back into memory and decides whether a player's playfield is
 * acceptable. readMissions makes two passes, mission rows first and door rows second, because a
 * door finds its mission through the map that the first pass fills. prepareMissionWorld turns a
 * mission's layout bytes into a registered scene, and validateUser calls it when a player stands
 * in a mission world.
 */
#include "missions/mission_load.hpp"

#include "database/mission_rows.hpp"
#include "gamedata/load.hpp"
#include "geometry/mission_layout.hpp"
#include "geometry/scene_geometry.hpp"
#include "protocol/identity_types.hpp"

#include <map>
#include <string_view>

namespace qv {

namespace {

error scanMission(const statement& row, acceptedMission& m) {
  missionOffer& o = m.offer;
  MissionTemplate& d = o.definition;
  // The narrow fields are scanned into wider integers and cast down afterwards; insertMission
  // binds them from the narrow types, so the values it stores fit again.
  std::uint32_t difficulty = 0, originator = 0;
  std::array<std::int64_t, 6> dimensions{};
  blob layout;
  if (error err = row.scan(m.id, m.owner, o.booth, o.seed, difficulty, dimensions[0], dimensions[1], dimensions[2],
                           dimensions[3], dimensions[4], dimensions[5], originator, d.Description, d.Playfield,
                           d.Entrance, d.Position[0], d.Position[1], d.Position[2], d.ObjectiveItem, d.Credits,
                           d.RewardItem, d.RewardQuality, m.expiresAt, m.world, layout, m.objective, m.completed))
    return err;
  o.difficulty = static_cast<std::uint8_t>(difficulty);
  o.originator = static_cast<std::uint8_t>(originator);
  for (std::size_t i = 0; i < dimensions.size(); ++i) o.dimensions[i] = static_cast<std::int8_t>(dimensions[i]);
  m.layout.assign(layout.begin(), layout.end());
  return {};
}

std::string_view bytesOf(const std::vector<std::uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

result<std::vector<std::shared_ptr<acceptedMission>>> readMissions(database& db, const gameContent& content) {
  std::vector<std::shared_ptr<acceptedMission>> missions;
  // Plain pointers are enough here: each mission lives on the heap behind its shared_ptr, so
  // growth of the vector does not move it.
  std::map<std::uint32_t, acceptedMission*> byID;
  error err = forEachStoredMission(db, [&](const statement& row) -> error {
    auto m = std::make_shared<acceptedMission>();
    if (error e = scanMission(row, *m)) return e;
    const MissionTemplate& d = m->offer.definition;
    // Item 0 with quality 0 means no reward and skips the check; item 0 with quality 50 is still
    // checked.
    if ((d.RewardItem != 0 || d.RewardQuality != 0) && !content.ItemQualitySupported(d.RewardItem, d.RewardQuality))
      return errorf("mission {} has unsupported item reward", m->id);
    // The decoded layout is dropped; decoding here makes a bad layout fail the load rather than a
    // later prepareMissionWorld.
    if (auto layout = decodeMissionLayout(bytesOf(m->layout)); !layout)
      return wrapf(layout.error(), "mission {} layout: {}", m->id, layout.error());
    byID[m->id] = m.get();
    missions.push_back(std::move(m));
    return {};
  });
  if (err) return fail(err);
  err = forEachMissionDoor(db, [&](const statement& row) -> error {
    std::uint32_t id = 0, mission = 0, passage = 0, templateID = 0;
    if (error e = row.scan(id, mission, passage, templateID)) return e;
    auto owner = byID.find(mission);
    const Item* door = content.item(templateID);
    if (owner == byID.end() || !door || door->Kind() != doorIdentity)
      return errorf("invalid saved mission door {}", id);
    owner->second->doors.push_back(missionDoor{id, passage, templateID});
    return {};
  });
  if (err) return fail(err);
  return missions;
}

result<std::shared_ptr<const missionScene>> prepareMissionWorld(sceneGeometry* geometry,
                                                                const acceptedMission& mission) {
  // A world already registered is answered without decoding its layout again.
  if (geometry)
    if (auto scene = geometry->mission(mission.world)) return scene;
  auto layout = decodeMissionLayout(bytesOf(mission.layout));
  if (!layout) return fail(layout.error());
  // This is success with a null scene, so a caller must test the pointer as well as the result.
  if (!geometry) return std::shared_ptr<const missionScene>();
  if (error err = geometry->addMission(mission.world, *layout)) return fail(err);
  return geometry->mission(mission.world);
}

error validateUser(const userData& u, const gameContent& content,
                   const std::vector<std::shared_ptr<acceptedMission>>& missions, sceneGeometry* geometry) {
  if (error err = validateFields(u, content)) return err;
  if (content.Playfields.contains(u.Playfield)) return validate(u, content);
  // The first mission whose world matches decides the outcome; the null scene given without a
  // geometry still counts as success.
  for (const auto& m : missions) {
    if (!m || m->world != u.Playfield) continue;
    auto scene = prepareMissionWorld(geometry, *m);
    return scene ? error() : scene.error();
  }
  return error("playfield has no active mission assignment");
}

}  // namespace qv
