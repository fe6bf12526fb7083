#pragma once
// The private world of a mission as the zones see it: which mission a world
// belongs to, where its entrance stands outside, its registered scene and the
// playfield message of a character inside it. Zone task only.
#include "assets/game_database.hpp"
#include "database/users.hpp"
#include "geometry/vector.hpp"
#include "task/error.hpp"
#include "world/state.hpp"
#include "protocol/identity_types.hpp"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace qv {

struct acceptedMission;
struct missionScene;

struct statelPlace {
  vec3 position{};
  quaternion rotation{};
};

// The position and rotation of statel `entrance` of type 56006 in a statel
// list record of `playfield`. "truncated statel list", "truncated statel
// length", "invalid statel length", "invalid statel descriptor framing",
// "missing mission entrance %d/%d".
result<statelPlace> parseMissionEntrance(std::string_view record, std::uint32_t playfield, std::uint32_t entrance);
// `missionEntrance` of the game database: the statel list of the playfield read
// and searched.
result<statelPlace> missionEntrance(const gameDatabase& db, std::uint32_t playfield, std::uint32_t entrance);

// The accepted mission whose private world is `playfield`: asked of the world
// directory in world mode (never for a public playfield), else found in the
// zone's missions; none when the playfield is no mission world. The one
// look-up of a world's mission for every rule.
result<std::shared_ptr<acceptedMission>> worldMission(const server& zone, std::uint32_t playfield);
// The accepted mission of that id (the world directory's catalog, else the
// zone's missions), or none.
result<std::shared_ptr<acceptedMission>> missionByID(const server& zone, std::uint32_t id);
// The accepted missions whose entrance lies in exterior playfield `playfield`.
result<std::vector<std::shared_ptr<acceptedMission>>> missionsOutside(const server& zone, std::uint32_t playfield);

// `prepareMissionWorld` of the zone: the mission world's scene, registered
// first when needed.
result<std::shared_ptr<const missionScene>> missionWorldScene(const server& zone, const acceptedMission& mission);

// `validateUser` of the zone: the form's field rules; then a playfield of the
// game content must be playable (not unavailable), and any other must be the
// private world of an active mission whose scene is prepared here, else
// "playfield has no active mission assignment".
error validateUser(const server& zone, const userData& user);

// `missionPlayfieldPacket`: the mission playfield message 0x5F4B1A39 of the
// character's playfield, carrying the layout.
result<std::vector<std::uint8_t>> missionPlayfieldPacket(const character& c, std::span<const std::uint8_t> layout);

}  // namespace qv
