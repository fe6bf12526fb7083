/*
 * Finds the mission behind a world, an id or an exterior playfield, and derives entrances, scenes
 * and playfield messages from it. With zone.world set, the look-ups ask the world directory and
 * wait for its reply; otherwise they search zone.missionExpiry. The first way returns fresh copies
 * and the second the zone's own shared objects, so a change to a result reaches the zone's mission
 * only in the second case. A null mission means there is none, which callers must keep apart from
 * an error, a look-up that failed.
 */
#include "mission_rules/mission_world.hpp"

#include "gamedata/load.hpp"
#include "geometry/mission_layout.hpp"
#include "geometry/scene_geometry.hpp"
#include "missions/accepted_mission.hpp"
#include "missions/mission_load.hpp"
#include "protocol/message_packet.hpp"
#include "world/world_runtime.hpp"
#include "protocol/identity_types.hpp"

#include <bit>

namespace qv {

namespace {

// The smallest entry a statel list may hold; bytes beyond it are counted by the descriptor's word
// at offset 60.
constexpr std::size_t statelDescriptorSize = 64;

// Reads a little-endian word: bytes 10 02 00 00 in hex give 528. Each byte goes through uint8_t
// first, since a negative char would otherwise spread its sign over the higher bits. Nothing is
// checked here, so the caller must make sure that four bytes follow the offset.
std::uint32_t statelWord(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

float statelFloat(std::string_view b, std::size_t at) { return std::bit_cast<float>(statelWord(b, at)); }

// Callers set one of world, exterior and id and leave the others at 0.
result<std::vector<acceptedMission>> askCatalog(const server& zone, std::uint32_t world, std::uint32_t exterior,
                                                std::uint32_t id = 0) {
  missionLookup query{id, world, exterior, {}};
  // Taken before the query is moved into the channel, as the query can no longer be used after
  // that.
  auto answer = query.reply;
  if (error err = zone.world->missionLookups.send(std::move(query))) return fail(err);
  return answer.get();
}

}  // namespace

// Walks the list entry by entry, each a length word followed by that many bytes, and stops at the
// first match. Entries behind the match are not examined, so damage there goes unnoticed. The
// playfield serves only the error text.
result<statelPlace> parseMissionEntrance(std::string_view record, std::uint32_t playfield, std::uint32_t entrance) {
  if (record.size() < 4) return fail(error("truncated statel list"));
  const std::uint32_t count = statelWord(record, 0);
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The subtraction cannot wrap: the offset starts at 4 in a record of at least 4 bytes and
    // advances only by lengths that were checked against the rest.
    if (record.size() - at < 4) return fail(error("truncated statel length"));
    const std::uint32_t length = statelWord(record, at);
    at += 4;
    if (length < statelDescriptorSize || length > record.size() - at) return fail(error("invalid statel length"));
    const std::string_view d = record.substr(at, length);
    // The entry's length must agree with its own count: a length of 80 needs 16 in the word at
    // offset 60. Reading that word is within bounds because the length is at least 64 here.
    if (std::uint64_t{statelWord(d, 60)} + statelDescriptorSize != length)
      return fail(error("invalid statel descriptor framing"));
    if (statelWord(d, 0) == missionEntranceIdentity && statelWord(d, 4) == entrance) {
      statelPlace place;
      // The position is three floats at offsets 24, 28 and 32. The rotation follows from 36 to 48
      // and is read downward, so its first component comes from offset 48.
      for (std::size_t k = 0; k < 3; ++k) place.position[k] = statelFloat(d, 24 + 4 * k);
      // Words 9 to 12 hold the rotation back to front.
      for (std::size_t k = 0; k < 4; ++k) place.rotation[k] = statelFloat(d, 48 - 4 * k);
      return place;
    }
    at += length;
  }
  return fail(errorf("missing mission entrance {}/{}", playfield, entrance));
}

result<statelPlace> missionEntrance(const gameDatabase& db, std::uint32_t playfield, std::uint32_t entrance) {
  auto record = db.read(resourceMissionEntrance, playfield);
  if (!record) return fail(record.error());
  return parseMissionEntrance(record->payload, playfield, entrance);
}

result<std::shared_ptr<acceptedMission>> worldMission(const server& zone, std::uint32_t playfield) {
  if (zone.world) {
    // A public playfield is never a mission world: the join and every pose
    // of a player outdoors skip the wait on the directory.
    if (gameTables(zone).Playfields.contains(playfield)) return std::shared_ptr<acceptedMission>();
    auto found = askCatalog(zone, playfield, 0);
    if (!found) return fail(found.error());
    // An empty answer becomes a null mission rather than an error; of several answers the first is
    // used.
    if (found->empty()) return std::shared_ptr<acceptedMission>();
    return std::make_shared<acceptedMission>(std::move(found->front()));
  }
  for (const auto& m : zone.missionExpiry)
    if (m && m->world == playfield) return m;
  return std::shared_ptr<acceptedMission>();
}

result<std::shared_ptr<acceptedMission>> missionByID(const server& zone, std::uint32_t id) {
  if (zone.world) {
    auto found = askCatalog(zone, 0, 0, id);
    if (!found) return fail(found.error());
    if (found->empty()) return std::shared_ptr<acceptedMission>();
    return std::make_shared<acceptedMission>(std::move(found->front()));
  }
  for (const auto& m : zone.missionExpiry)
    if (m && m->id == id) return m;
  return std::shared_ptr<acceptedMission>();
}

// Completed and expired missions are not filtered out here; a caller that wants running ones has
// to test for that, as missionDestination does.
result<std::vector<std::shared_ptr<acceptedMission>>> missionsOutside(const server& zone, std::uint32_t playfield) {
  std::vector<std::shared_ptr<acceptedMission>> out;
  if (zone.world) {
    auto found = askCatalog(zone, 0, playfield);
    if (!found) return fail(found.error());
    for (auto& m : *found) out.push_back(std::make_shared<acceptedMission>(std::move(m)));
    return out;
  }
  for (const auto& m : zone.missionExpiry)
    if (m && exteriorPlayfield(*m) == playfield) out.push_back(m);
  return out;
}

result<std::shared_ptr<const missionScene>> missionWorldScene(const server& zone, const acceptedMission& mission) {
  if (!zone.geometry) return fail(error("the world has no scene geometry"));
  return prepareMissionWorld(zone.geometry.get(), mission);
}

// The field rules come first, so a malformed user is refused before any look-up or scene work.
error validateUser(const server& zone, const userData& user) {
  const gameContent& content = gameTables(zone);
  if (error err = validateFields(user, content)) return err;
  if (content.Playfields.contains(user.Playfield)) return validate(user, content);
  auto mission = worldMission(zone, user.Playfield);
  if (!mission) return mission.error();
  if (!*mission) return error("playfield has no active mission assignment");
  // The scene itself is dropped; preparing it shows that the user's world can be built, and a
  // failure there refuses the user.
  auto scene = missionWorldScene(zone, **mission);
  return scene ? error() : scene.error();
}

// The layout is decoded again from its stored bytes, so damaged bytes give an error instead of a
// message. The playfield number goes into both the body and the message's identity.
result<std::vector<std::uint8_t>> missionPlayfieldPacket(const character& c, std::span<const std::uint8_t> layout) {
  auto decoded = decodeMissionLayout(std::string_view(reinterpret_cast<const char*>(layout.data()), layout.size()));
  if (!decoded) return fail(decoded.error());
  auto body = missionPlayfieldBody(c.playfield, c.position, *decoded);
  if (!body) return fail(body.error());
  return messagePacket(playfieldMessage, playfieldIdentity, c.playfield,
                       {reinterpret_cast<const std::uint8_t*>(body->data()), body->size()});
}

}  // namespace qv
