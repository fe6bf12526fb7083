#pragma once
// The stored state of an NPC and the checkpoint write that stores it. An NPC
// is one `characters` row (the same record columns as a player), one `npcs`
// row, its damage contributor rows and its active nano rows. Zones remember
// the last committed copy of each NPC (`savedNPC`) and write only what is due
// and changed; the write carries its own copies, so the writer task never
// reads zone state.
#include "database/database_writer.hpp"
#include "database/persistence.hpp"
#include "stats/active_nano.hpp"
#include "task/clock.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Who damaged an NPC: a player (team 0) or a team (player 0).
struct damageContributor {
  std::uint32_t player = 0;
  std::uint32_t team = 0;
  auto operator<=>(const damageContributor&) const = default;
};
// Damage dealt by each contributor.
using contributorMap = std::map<damageContributor, std::uint32_t>;

struct motionState {
  vec3 Home{};
  vec3 Destination{};
  wallTime NextMove{};
  bool Moving = false;
  bool Returning = false;
  bool operator==(const motionState&) const = default;
};

struct corpseState {
  std::uint32_t Looter = 0;
  std::uint32_t Team = 0;
  std::uint32_t Credits = 0;
  wallTime ExpiresAt{};
  std::uint32_t LootOrder = 0;
  bool operator==(const corpseState&) const = default;
};

struct npcState {
  characterRecord Character;
  std::string Definition;  // the NPC group it was spawned from; empty for none
  motionState Motion;
  bool IdleRoaming = false;
  corpseState Corpse;  // meaningful when HasCorpse
  bool HasCorpse = false;
  bool Present = false;  // false while it only waits to respawn
  wallTime RespawnAt{};
  damageContributor LeadingContributor;
  bool operator==(const npcState&) const = default;
};

// The 21 `npcs` columns after the id, each handed to `f(column, value&)` in
// the order the write binds them; the column list text is made from the
// same walk.
template <typename State, typename F>
void fields(State& s, F&& f) {
  f("definition", s.Definition);
  f("present", s.Present);
  f("respawn_at", s.RespawnAt);
  f("leading_contributor", s.LeadingContributor.player);
  f("leading_team", s.LeadingContributor.team);
  f("idle_roaming", s.IdleRoaming);
  f("home_x", s.Motion.Home[0]);
  f("home_y", s.Motion.Home[1]);
  f("home_z", s.Motion.Home[2]);
  f("destination_x", s.Motion.Destination[0]);
  f("destination_y", s.Motion.Destination[1]);
  f("destination_z", s.Motion.Destination[2]);
  f("next_move", s.Motion.NextMove);
  f("moving", s.Motion.Moving);
  f("returning_home", s.Motion.Returning);
  f("has_corpse", s.HasCorpse);
  f("looter", s.Corpse.Looter);
  f("loot_team", s.Corpse.Team);
  f("credits", s.Corpse.Credits);
  f("expires_at", s.Corpse.ExpiresAt);
  f("loot_order", s.Corpse.LootOrder);
}

// "definition, present, ..., loot_order": the 21 columns of `fields`.
const std::string& npcColumns();

// The last committed copy of an NPC.
struct savedNPC {
  npcState State;
  std::optional<contributorMap> Contributors;
  wallTime NextSave{};  // when it is next due while simulated
  bool operator==(const savedNPC&) const = default;
};

struct npcCheckpoint {
  std::map<std::uint32_t, savedNPC> previous;  // the copies it was prepared from
  std::map<std::uint32_t, savedNPC> saved;     // the new copies; row values come from here
  std::vector<std::uint32_t> removed;          // NPCs whose rows are deleted
};

// The running nano effects of one character, written with writeActiveNanos.
struct activeNanosWrite {
  std::uint32_t player = 0;
  std::vector<activeNano> effects;
};

// Rows per upsert statement.
inline constexpr std::size_t npcBatchRows = 100;

class npcWrite final : public databaseWrite {
 public:
  error persist(transaction& tx) override;
  // Nothing to write: no rows, contributors, effects or removals.
  bool empty() const;

  npcCheckpoint checkpoint;
  std::vector<std::uint32_t> characterRows;                             // ids whose `characters` row is written
  std::vector<std::uint32_t> npcRows;                                   // ids whose `npcs` row is written
  std::map<std::uint32_t, std::optional<contributorMap>> contributors;  // replaced contributor rows
  std::vector<activeNanosWrite> effects;
  wallTime now{};
};

// Upserts `rows` rows into `table` in one statement: "INSERT INTO T (id, L)
// VALUES (?, ...), ... ON CONFLICT(id) DO UPDATE SET c = excluded.c, ...".
// `columns` is the list L ("a, b, c"; no id) and must name plain identifiers;
// `values` holds, row after row, the id and the row's column values. Fails
// with "checkpoint %s: saved %d of %d rows" when another number of rows changed.
error writeNPCBatch(transaction& tx, std::string_view table, std::string_view columns, std::size_t rows,
                    std::span<const sqlValue> values);

// Stores one NPC on its own: upserts its `characters` and `npcs` rows,
// replaces its contributor rows by `tally` (none: no rows), and raises
// world.last_npc_id to one above its id.
error writeNPCState(transaction& tx, const npcState& state, const contributorMap* tally);

}  // namespace qv
