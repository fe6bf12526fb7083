#pragma once
// `userData`: the editable form of a player character, checked by one
// validation before a character is (re)built from it. The login server, the
// console's editor, character creation and features that move a player all
// pass through it.
#include "stats/stats.hpp"
#include "database/database_writer.hpp"
#include "database/persistence.hpp"
#include "database/sql.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct gameContent;

struct userData {
  std::uint32_t ID = 0;
  std::string Name;
  std::string Title;
  std::uint32_t Playfield = 0;
  vec3 Position{};
  quaternion Rotation{};         // x, y, z, w
  std::uint16_t Appearance = 0;  // race 0-1, fatness 2-3, breed 4-6, sex 7-8, side 9-10, head 11-15
  std::uint32_t HeadMesh = 0;
  std::uint16_t Height = 0;
  std::uint32_t MonsterData = 0;
  std::uint16_t Level = 0;
  std::uint32_t Experience = 0;
  std::uint32_t InsuredExperience = 0;
  std::uint16_t Profession = 0;
  characterStats Stats;  // all zero: the breed defaults
  bool Running = false;
  std::optional<doorOrigin> ReturnDoor;
  std::string BrowserTokenHash;
};

// What the login reads of a player to prove its credentials.
struct loginAccount {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t playfield = 0;
  std::uint32_t level = 0;
  blob salt, key;
  bool banned = false;
  std::int64_t stamp = 0;  // the creation stamp of its players row
};
// The player stored under exactly that name, if any, with its ban state.
result<std::optional<loginAccount>> findLoginAccount(database& db, const std::string& name);
// The creation stamp of the player stored under `id` with exactly that name;
// nullopt when there is none.
result<std::optional<std::int64_t>> playerCreationStamp(database& db, std::uint32_t id, const std::string& name);

// The name rule of the form: not empty after trimming white space, at most
// 254 bytes, no NUL ("name must contain 1-254 bytes without a NUL").
error validateName(std::string_view name);

// The field checks, in order, failing with the first message that applies.
// The experience table is the given content's (the process-wide one by default).
error validateFields(const userData& u);
error validateFields(const userData& u, const gameContent& content);

// validateFields, then the playfield must be a playable playfield of the game
// content ("playfield has no playable client assets"). Forms on a private
// mission playfield are checked by the missions' own validation instead.
error validate(const userData& u);
error validate(const userData& u, const gameContent& content);

// "player identities exhausted" (compare with `is`).
const error& playerIdentitiesExhausted();
// "player identities left are kept for named characters" (compare with `is`).
const error& playerIdentitiesReserved();

// The last ids a character without a password (a visitor, a default
// character of the login port) may not take: they are kept for named ones.
inline constexpr std::uint32_t namedPlayerIDReserve = 100'000;
inline constexpr std::uint32_t playerIDLimit = 999'999;

// Who an id is for: a character with a name and password, or one without.
enum class playerIDUse { named, passwordless };

// Takes a player id inside the transaction: the lowest id given back
// (free_player_ids) that nothing uses, else the next new one by raising
// world.last_character_id, while it is below 999999. The id stays taken once
// the transaction commits, whatever else is stored under it. A passwordless
// use fails with playerIdentitiesReserved() while no more than
// namedPlayerIDReserve ids are left.
result<std::uint32_t> allocatePlayerID(transaction& tx, playerIDUse use = playerIDUse::named);

// A write whose only content is the player id it takes for a visitor
// (allocatePlayerID, passwordless): a browser launch reserves its visitor's id
// this way, long before anything is stored under it. The reservation is
// recorded, so that one a stop leaves unused comes back at the next start.
class playerIDReservation final : public databaseWrite {
 public:
  error persist(transaction& tx) override;
  std::uint32_t id = 0;
};

}  // namespace qv
