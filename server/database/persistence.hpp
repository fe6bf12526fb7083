#pragma once
// The stored character: one `characters` row whose 115 columns after the id
// hold a `characterRecord` (profile, position, vitals). Players and NPCs are
// stored alike. The conversions between a live character and this record
// belong to the zone state (runtime/state.hpp), which sits above this layer.
#include "stats/stats.hpp"
#include "database/sql.hpp"
#include "task/clock.hpp"

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

// A door a character came through: its playfield and door id.
struct doorOrigin {
  std::uint32_t playfield = 0;
  std::uint32_t door = 0;
  auto operator<=>(const doorOrigin&) const = default;
};

// The appearance word split into its parts: race bits 0-1, fatness 2-3,
// breed 4-6, sex 7-8, side 9-10, head 11-15.
struct appearanceFields {
  std::uint16_t Race = 0, Fatness = 0, Breed = 0, Sex = 0, Side = 0, Head = 0;
  bool operator==(const appearanceFields&) const = default;
};
appearanceFields unpackAppearance(std::uint16_t word);
std::uint16_t packed(const appearanceFields& a);
// The fields with the defaults applied: breed 0 or above 4 is 1; breed 4 is
// sex 1, other breeds sex 2 unless 3; race 0, or any race of a breed other
// than 1, is 1.
appearanceFields resolvedAppearance(appearanceFields stored);

using vec3 = std::array<float, 3>;
using quaternion = std::array<float, 4>;  // x, y, z, w

// The id and 95 columns of the profile. Rarely changed; written verified.
struct playerProfile {
  std::uint32_t ID = 0;
  std::string Name;
  std::string Title;
  appearanceFields Appearance;
  std::uint32_t HeadMesh = 0;
  std::uint16_t Height = 0;
  std::uint32_t MonsterData = 0;
  std::uint16_t Level = 0;
  std::uint32_t Experience = 0;
  std::uint32_t InsuredExperience = 0;
  std::uint16_t Profession = 0;
  characterStats Stats;
  bool Running = false;
  std::string BrowserTokenHash;
  std::uint32_t ResurrectionTerminal = 0;
  wallTime ImplantChangesUntil{};
  bool operator==(const playerProfile&) const = default;
};

// 10 columns; both return fields are 0 when there is no return door.
struct storedPosition {
  std::uint32_t Playfield = 0;
  vec3 Position{};
  quaternion Rotation{};
  std::uint32_t ReturnPlayfield = 0;
  std::uint32_t ReturnDoor = 0;
  bool operator==(const storedPosition&) const = default;
};

// 10 columns of the stored vitals.
struct playerVitals {
  std::uint32_t Health = 0;
  std::uint32_t Nano = 0;
  std::uint32_t NanoReserved = 0;
  bool Sitting = false;
  std::int32_t AggDef = 0;
  wallTime RechargeUntil{};
  wallTime NanoRechargeUntil{};
  wallTime RegenerationAt{};
  std::uint32_t RegenerationSeconds = 0;
  std::uint32_t ResurrectionShock = 0;
  bool operator==(const playerVitals&) const = default;
};

// The 115 record columns: profile (95), position (10), vitals (10).
struct characterRecord {
  playerProfile Profile;
  storedPosition Position;
  playerVitals Vitals;
  bool operator==(const characterRecord&) const = default;
};

// The live form of a position, and a character's saved snapshot of it.
struct playerPosition {
  std::uint32_t Playfield = 0;
  vec3 Position{};
  quaternion Rotation{};
  std::optional<doorOrigin> ReturnDoor;
  bool operator==(const playerPosition&) const = default;
};

// `editor` of a stored position: a return door only when its playfield is set.
playerPosition editor(const storedPosition& p);
// The stored form of a live position (0 and 0 without a return door).
storedPosition stored(const playerPosition& p);

// The fixed column lists, names separated by a comma and a space.
const std::string& recordColumns();             // the 115 record columns
const std::string& profileAndVitalsColumns();   // the 95 profile then the 10 vitals columns
const std::string& positionAndVitalsColumns();  // the 10 position then the 10 vitals columns
const std::string& profileColumns();            // the 95 profile columns
const std::string& positionColumns();           // the 10 position columns
const std::string& vitalsColumns();             // the 10 vitals columns

// `fields`: each value in column order, handed to `f(column, value&)`. The same
// walk binds values to a statement and reads a row back into the record.
// The const forms hand out const references.
template <typename Record, typename F>
void visitProfileFields(Record& p, F&& f);
template <typename Record, typename F>
void visitPositionFields(Record& p, F&& f);
template <typename Record, typename F>
void visitVitalsFields(Record& v, F&& f);
template <typename Record, typename F>
void visitRecordFields(Record& r, F&& f) {
  visitProfileFields(r.Profile, f);
  visitPositionFields(r.Position, f);
  visitVitalsFields(r.Vitals, f);
}

namespace persistence_detail {
// Column names of the trained stats, in training order ("abilities_strength" …).
const std::array<std::string, trainedStatCount>& statColumns();
}  // namespace persistence_detail

template <typename Record, typename F>
void visitProfileFields(Record& p, F&& f) {
  f("name", p.Name);
  f("title", p.Title);
  f("appearance_race", p.Appearance.Race);
  f("appearance_fatness", p.Appearance.Fatness);
  f("appearance_breed", p.Appearance.Breed);
  f("appearance_sex", p.Appearance.Sex);
  f("appearance_side", p.Appearance.Side);
  f("appearance_head", p.Appearance.Head);
  f("head_mesh", p.HeadMesh);
  f("height", p.Height);
  f("monster_data", p.MonsterData);
  f("level", p.Level);
  f("experience", p.Experience);
  f("insured_experience", p.InsuredExperience);
  f("profession", p.Profession);
  f("improvement_points", p.Stats.ImprovementPoints);
  const auto& columns = persistence_detail::statColumns();
  std::size_t i = 0;
#define QV_STAT_FIELD(group, member, id) f(std::string_view(columns[i++]), p.Stats.group.member);
  QV_CHARACTER_STATS(QV_STAT_FIELD)
#undef QV_STAT_FIELD
  f("running", p.Running);
  f("browser_token_hash", p.BrowserTokenHash);
  f("resurrection_terminal", p.ResurrectionTerminal);
  f("implant_changes_until", p.ImplantChangesUntil);
}

template <typename Record, typename F>
void visitPositionFields(Record& p, F&& f) {
  f("playfield", p.Playfield);
  f("position_x", p.Position[0]);
  f("position_y", p.Position[1]);
  f("position_z", p.Position[2]);
  f("rotation_x", p.Rotation[0]);
  f("rotation_y", p.Rotation[1]);
  f("rotation_z", p.Rotation[2]);
  f("rotation_w", p.Rotation[3]);
  f("return_playfield", p.ReturnPlayfield);
  f("return_door", p.ReturnDoor);
}

template <typename Record, typename F>
void visitVitalsFields(Record& v, F&& f) {
  f("health", v.Health);
  f("nano", v.Nano);
  f("nano_reserved", v.NanoReserved);
  f("sitting", v.Sitting);
  f("agg_def", v.AggDef);
  f("recharge_until", v.RechargeUntil);
  f("nano_recharge_until", v.NanoRechargeUntil);
  f("regeneration_at", v.RegenerationAt);
  f("regeneration_seconds", v.RegenerationSeconds);
  f("resurrection_shock", v.ResurrectionShock);
}

// Whether every coordinate of the position and rotation is finite. A record
// that fails this is never written: its REAL columns cannot hold it.
bool finitePosition(const storedPosition& p);
// Fails "character %d position or rotation is not finite" for such a record.
error checkFinitePosition(std::uint32_t id, const storedPosition& p);

// The values to bind, in column order.
std::vector<sqlValue> profileValues(const playerProfile& p);
std::vector<sqlValue> positionValues(const storedPosition& p);
std::vector<sqlValue> vitalsValues(const playerVitals& v);
std::vector<sqlValue> recordValues(const characterRecord& r);
// Reads the 115 record columns of the current row, starting at column `first`.
// The id is not among them; the caller sets Profile.ID.
error scanRecord(const statement& row, int first, characterRecord& out);

// Makes sure a player's `characters` row (all 115 columns from the record)
// and its `players` row exist (a new one with a new creation stamp); never
// changes an existing row.
error insertPlayerRecord(transaction& tx, const characterRecord& r);

// Verify after write: the row `id` of `table` is read back with its columns
// compared as one row value with IS (so equal NULLs match) against `values`.
// No matching row answers noRows().
error verifyRow(transaction& tx, std::string_view table, std::uint32_t id, std::string_view columns,
                std::span<const sqlValue> values);

}  // namespace qv
