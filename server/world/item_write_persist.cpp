// The item write transaction: the write phase, in an order that keeps the
// schema's foreign keys and unique slot indexes satisfied at every statement
// (placements removed before any is inserted, item rows before their
// placements and deleted only after them, a new mission before world items
// refer to it, NPC rows before placements refer to their corpses), then the
// read-back of what the zone relies on after the commit.
#include "world/item_write.hpp"

#include "database/player_write.hpp"
#include "missions/mission_store.hpp"
#include "world/npc_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qv {

namespace {

// An owner id of a placement: 0 stands for NULL.
std::optional<std::uint32_t> owner(std::uint32_t id) {
  if (id == 0) return std::nullopt;
  return id;
}
std::optional<std::string> reclaimText(const std::string& at) {
  if (at.empty()) return std::nullopt;
  return at;
}

// Runs a statement that must find or return a row: noRows() when it has none.
template <typename... A>
error expectRow(transaction& tx, std::string_view sql, const A&... args) {
  auto v = tx.queryValue<std::int64_t>(sql, args...);
  if (!v) return v.error();
  if (!*v) return noRows();
  return {};
}

// The no-row error of a step wrapped into the step's message; any other
// error comes back unchanged.
template <typename... A>
error noRowAs(error err, fmt::format_string<A..., const error&> message, A&&... args) {
  if (!err || !is(err, noRows())) return err;
  return wrapf(err, message, std::forward<A>(args)..., std::as_const(err));
}

template <typename... A>
error wrapAny(error err, fmt::format_string<A..., const error&> message, A&&... args) {
  if (!err) return err;
  return wrapf(err, message, std::forward<A>(args)..., std::as_const(err));
}

result<std::int64_t> countOf(transaction& tx, std::string_view sql, std::uint32_t id) {
  auto n = tx.queryValue<std::int64_t>(sql, id);
  if (!n) return fail(n.error());
  return n->value_or(0);
}

constexpr std::string_view placementColumns =
    "player_id, bank_player_id, backpack_id, corpse_id, mission_id, resource_id, position_x, position_y, "
    "position_z, slot, reclaim_at";

const std::string& removePlacementSQL() {
  static const std::string sql = fmt::format(
      "DELETE FROM item_locations WHERE item_id = ? AND ({}) IS (NULLIF(?,0), NULLIF(?,0), NULLIF(?,0), "
      "NULLIF(?,0), NULLIF(?,0), NULLIF(?,0), ?, ?, ?, ?, NULLIF(?,'')) RETURNING item_id",
      placementColumns);
  return sql;
}

const std::string& insertPlacementSQL() {
  static const std::string sql = fmt::format(
      "INSERT INTO item_locations (item_id, {}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING item_id",
      placementColumns);
  return sql;
}

// "UPDATE characters SET health = ?, ... WHERE id = ?": the ten vitals columns.
const std::string& vitalUpdateSQL() {
  static const std::string sql = [] {
    std::string set;
    for (const auto& c : splitColumns(vitalsColumns())) set += (set.empty() ? "" : ", ") + c + " = ?";
    return fmt::format("UPDATE characters SET {} WHERE id = ?", set);
  }();
  return sql;
}

constexpr std::string_view metadataColumns =
    "credits, map_options, map_area_1, map_area_2, clan_tokens, syndicate_tokens";

error writePlayer(transaction& tx, std::uint32_t id, const inventoryPlayerWrite& e) {
  if (e.metadata)
    if (auto err = insertPlayerRecord(tx, e.record)) return err;
  if (e.updateVitals) {
    const auto values = vitalsValues(e.vitals);
    if (auto err = updateRecord(tx, "characters", id, vitalsColumns(), values)) return err;
  }
  if (!e.metadata) return {};

  const auto& r = e.references;
  static const std::string update = fmt::format(
      "UPDATE players SET credits=?, map_options=?, map_area_1=?, map_area_2=?, clan_tokens=?, syndicate_tokens=? "
      "WHERE id=? AND ({}) IS NOT (?, ?, ?, ?, ?, ?)",
      metadataColumns);
  if (auto err = tx.exec(update, r.Credits, r.MapFlags[0], r.MapFlags[1], r.MapFlags[2], r.ClanTokens,
                         r.SyndicateTokens, id, r.Credits, r.MapFlags[0], r.MapFlags[1], r.MapFlags[2], r.ClanTokens,
                         r.SyndicateTokens))
    return err;
  static const std::string check =
      fmt::format("SELECT id FROM players WHERE id=? AND ({}) IS (?, ?, ?, ?, ?, ?)", metadataColumns);
  if (auto err = expectRow(tx, check, id, r.Credits, r.MapFlags[0], r.MapFlags[1], r.MapFlags[2], r.ClanTokens,
                           r.SyndicateTokens))
    return noRowAs(err, "player {} inventory metadata was not saved: {}", id);

  for (std::uint32_t nano : r.LearnedNanos)
    if (auto err = tx.exec("INSERT INTO learned_nanos (player_id, nano_id) VALUES (?, ?) "
                           "ON CONFLICT(player_id, nano_id) DO NOTHING",
                           id, nano))
      return err;
  // Only the number of placeholders depends on the list; the ids are bound.
  std::string remove = "DELETE FROM learned_nanos WHERE player_id=?";
  if (!r.LearnedNanos.empty()) remove += " AND nano_id NOT IN (" + placeholders(r.LearnedNanos.size()) + ")";
  {
    auto st = tx.prepare(remove);
    if (!st) return st.error();
    int param = 0;
    if (auto err = st->bind(++param, id)) return err;
    for (std::uint32_t nano : r.LearnedNanos)
      if (auto err = st->bind(++param, nano)) return err;
    if (auto err = st->run()) return err;
  }
  std::vector<std::uint32_t> stored;
  auto err = tx.forEach(
      "SELECT nano_id FROM learned_nanos WHERE player_id=? ORDER BY nano_id",
      [&](const statement& row) -> error {
        auto nano = row.column<std::uint32_t>(0);
        if (!nano) return nano.error();
        stored.push_back(*nano);
        return {};
      },
      id);
  if (err) return err;
  std::vector<std::uint32_t> wanted = r.LearnedNanos;
  std::sort(wanted.begin(), wanted.end());
  if (stored != wanted) return errorf("player {} learned nanos were not saved", id);
  return {};
}

error insertPlacement(transaction& tx, std::uint32_t id, const itemPlacement& p) {
  return expectRow(tx, insertPlacementSQL(), id, owner(p.Player), owner(p.Bank), owner(p.Backpack), owner(p.Corpse),
                   owner(p.Mission), owner(p.Resource), p.Position[0], p.Position[1], p.Position[2], p.Slot,
                   reclaimText(p.ReclaimAt));
}

error writeSpawned(transaction& tx, itemWrite& w, inventoryNPCWrite& s) {
  const std::uint32_t id = s.state.Character.Profile.ID;
  // Encounter NPCs of a new mission live in its private world.
  if (w.mission) s.state.Character.Position.Playfield = w.mission->world;
  const npcState state = s.state;
  if (auto err = writeNPCState(tx, state, s.contributors ? &*s.contributors : nullptr)) return err;
  if (w.mission) {
    const std::uint16_t level = s.state.Character.Profile.Level;
    const sqlValue values[] = {id, w.mission->id, level};
    if (auto err = insertRow(tx, "mission_encounters", "npc_id, mission_id, level", values)) return err;
    if (auto err = expectRow(tx,
                             "SELECT npc_id FROM mission_encounters WHERE npc_id=? AND mission_id=? AND level=? "
                             "AND killed=0",
                             id, w.mission->id, level))
      return wrapAny(err, "mission {} encounter {} was not saved: {}", w.mission->id, id);
  }
  if (s.pet) {
    const sqlValue values[] = {id, s.pet->owner, s.pet->program, s.pet->expiresAt};
    if (auto err = insertRow(tx, "pets", "npc_id, owner_id, program_id, expires_at", values)) return err;
  }
  w.npcs.checkpoint.saved[id] = savedNPC{.State = s.state, .Contributors = std::nullopt,
                                         .NextSave = w.now + npcSaveInterval};
  return {};
}

}  // namespace

error writeItemChanges(transaction& tx, itemWrite& w) {
  if (w.imported)
    if (auto err = w.imported->checkUnchanged(tx)) return err;
  for (const auto& [id, e] : w.players)
    if (auto err = writePlayer(tx, id, e)) return err;

  for (const auto& [id, p] : w.removedPlacements) {
    auto err = expectRow(tx, removePlacementSQL(), id, p.Player, p.Bank, p.Backpack, p.Corpse, p.Mission, p.Resource,
                         p.Position[0], p.Position[1], p.Position[2], p.Slot, p.ReclaimAt);
    if (err) return noRowAs(err, "remove item {} expected placement: {}", id);
  }

  if (auto err = w.npcs.persist(tx)) return err;

  for (const auto& [id, r] : w.changedItems) {
    const sqlValue values[] = {r.Type, r.Template, r.Quality, r.Count, r.Ammo};
    if (auto err = upsertRecord(tx, "items", id, "type, template, quality, count, ammo", values)) return err;
  }
  for (std::uint32_t id : w.removedItems)
    if (auto err = expectRow(tx, "DELETE FROM items WHERE id = ? RETURNING id", id))
      return noRowAs(err, "remove item {}: {}", id);

  if (w.mission)
    if (auto err = insertMission(tx, *w.mission)) return err;

  for (const auto& [id, p] : w.addedPlacements) {
    if (auto err = insertPlacement(tx, id, p)) return wrapAny(err, "save item {} placement: {}", id);
    if (p.Resource == 0) continue;
    const auto r = w.items.find(id);
    error err = r == w.items.end()
                    ? noRows()
                    : expectRow(tx,
                                "SELECT items.id FROM items JOIN item_locations ON item_locations.item_id = items.id "
                                "WHERE items.id=? AND (items.type, items.template, items.quality, items.count, "
                                "items.ammo) IS (?, ?, ?, 1, 0) AND (item_locations.resource_id, "
                                "item_locations.position_x, item_locations.position_y, item_locations.position_z) "
                                "IS (?, ?, ?, ?)",
                                id, r->second.Type, r->second.Template, r->second.Quality, p.Resource, p.Position[0],
                                p.Position[1], p.Position[2]);
    if (err) return wrapAny(err, "world resource {} was not saved: {}", p.Resource);
  }

  for (const auto& [resource, item] : w.collectedResources)
    if (auto err = expectRow(tx, "INSERT INTO resource_depletions(resource_id) VALUES (?) RETURNING resource_id",
                             resource))
      return wrapAny(err, "deplete resource {}: {}", resource);

  for (const auto& e : w.edited) {
    const auto values = recordValues(e.record);
    if (auto err = updateRecord(tx, "characters", e.record.Profile.ID, recordColumns(), values)) return err;
    if (e.updateEffects)
      if (auto err = writeActiveNanos(tx, e.record.Profile.ID, e.effects, w.now)) return err;
  }

  for (auto& s : w.spawned)
    if (auto err = writeSpawned(tx, w, s)) return err;

  if (w.copiedMissionKey) {
    const auto& k = *w.copiedMissionKey;
    if (auto err = expectRow(tx,
                             "INSERT INTO mission_keys (item_id, mission_id) SELECT ?, id FROM missions "
                             "WHERE id=? AND completed=0 RETURNING item_id",
                             k.itemID, k.missionID))
      return wrapAny(err, "save copied mission key: {}");
  }

  if (w.updatedMission) {
    const acceptedMission& m = *w.updatedMission;
    if (auto err = expectRow(tx,
                             "UPDATE missions SET objective_id=?, completed=? WHERE id=? AND owner_id=? AND "
                             "completed=0 RETURNING id",
                             m.objective, m.completed, m.id, m.owner))
      return wrapAny(err, "update mission {}: {}", m.id);
    if (m.completed) {
      auto keys = countOf(tx, "SELECT count(*) FROM mission_keys WHERE mission_id=?", m.id);
      if (!keys) return keys.error();
      if (*keys != 0) return errorf("completed mission {} retains bound keys", m.id);
    }
  }

  if (w.removedMission) {
    const acceptedMission& m = *w.removedMission;
    auto keys = countOf(tx, "SELECT count(*) FROM mission_keys WHERE mission_id=?", m.id);
    if (!keys) return keys.error();
    if (*keys != 0) return errorf("retired mission {} retains bound keys", m.id);
    if (auto err = expectRow(tx, "DELETE FROM missions WHERE id=? AND owner_id=? RETURNING id", m.id, m.owner))
      return wrapAny(err, "remove mission {}: {}", m.id);
  }

  if (w.skillLock)
    if (auto err = writeSkillLock(tx, w.skillLock->Player, w.skillLock->Skill, w.skillLock->Until)) return err;

  if (w.vitalUpdate) {
    auto st = tx.prepare(vitalUpdateSQL());
    if (!st) return st.error();
    int param = 0;
    for (const auto& v : vitalsValues(w.vitalUpdate->Vitals))
      if (auto err = st->bind(++param, v)) return err;
    if (auto err = st->bind(++param, w.vitalUpdate->ID)) return err;
    if (auto err = st->run()) return err;
    if (st->changes() != 1)
      return errorf("player {} resource update affected {} rows", w.vitalUpdate->ID, st->changes());
  }

  return tx.exec(
      "UPDATE world SET last_item_id=max(last_item_id, ?1), last_character_id=max(last_character_id, ?2), "
      "last_npc_id=max(last_npc_id, ?3), npcs_initialized=1 WHERE id=1 AND (last_item_id < ?1 OR "
      "last_character_id < ?2 OR last_npc_id < ?3 OR npcs_initialized = 0)",
      w.lastItem, w.nextCharacter, w.nextNPC);
}

// ---- verification ----

namespace {

// The NPC as stored: its `characters` row joined with its `npcs` row.
const std::string& readNPCSQL() {
  static const std::string sql = [] {
    std::string columns = "characters.id";
    for (const auto& c : splitColumns(recordColumns())) columns += ", characters." + c;
    for (const auto& c : splitColumns(npcColumns())) columns += ", npcs." + c;
    return fmt::format("SELECT {} FROM characters JOIN npcs ON npcs.id = characters.id WHERE characters.id = ?",
                       columns);
  }();
  return sql;
}

result<npcState> readNPC(transaction& tx, std::uint32_t id) {
  auto st = tx.prepare(readNPCSQL());
  if (!st) return fail(st.error());
  if (auto err = st->bindAll(id)) return fail(err);
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return fail(noRows());
  npcState out;
  auto stored = st->column<std::uint32_t>(0);
  if (!stored) return fail(stored.error());
  out.Character.Profile.ID = *stored;
  if (auto err = scanRecord(*st, 1, out.Character)) return fail(err);
  int column = 1 + static_cast<int>(splitColumns(recordColumns()).size());
  error err;
  fields(out, [&](std::string_view, auto& v) {
    using T = std::remove_cvref_t<decltype(v)>;
    const int i = column++;
    if (err) return;
    auto value = st->column<T>(i);
    if (!value) err = value.error();
    else v = std::move(*value);
  });
  if (err) return fail(err);
  return out;
}

// The item `id` as the write's records have it, held by `player` at `slot`
// with no reclaim time; noRows() otherwise.
error expectHeldItem(transaction& tx, std::uint32_t id, std::uint32_t type, std::uint32_t templateID,
                     std::uint32_t quality, const itemPlacement& p) {
  return expectRow(tx,
                   "SELECT items.id FROM items JOIN item_locations ON item_locations.item_id = items.id "
                   "WHERE items.id=? AND (items.type, items.template, items.quality, items.count, items.ammo) IS "
                   "(?, ?, ?, 1, 0) AND item_locations.player_id=? AND item_locations.slot=? AND "
                   "item_locations.reclaim_at IS NULL",
                   id, type, templateID, quality, p.Player, p.Slot);
}

}  // namespace

error verifyItemWrite(transaction& tx, const itemWrite& w) {
  if (auto err = expectRow(tx,
                           "SELECT id FROM world WHERE id=1 AND last_item_id >= ? AND last_character_id >= ? AND "
                           "last_npc_id >= ? AND npcs_initialized = 1",
                           w.lastItem, w.nextCharacter, w.nextNPC))
    return noRowAs(err, "world inventory allocation was not saved: {}");

  if (w.mission) {
    const acceptedMission& m = *w.mission;
    if (auto err = expectRow(tx, "SELECT id FROM world WHERE id=1 AND last_playfield_id=?", m.world))
      return noRowAs(err, "mission world allocation was not saved: {}");
    if (auto err = expectRow(tx,
                             "SELECT id FROM missions WHERE id=? AND objective_id=? AND reward_item=? AND "
                             "reward_quality=?",
                             m.id, m.objective, m.offer.definition.RewardItem, m.offer.definition.RewardQuality))
      return noRowAs(err, "mission objective or item reward selection was not saved: {}");
  }

  if (w.updatedMission) {
    const acceptedMission& m = *w.updatedMission;
    if (auto err = expectRow(tx,
                             "SELECT id FROM missions WHERE id=? AND objective_id=? AND completed=? AND "
                             "reward_item=? AND reward_quality=?",
                             m.id, m.objective, m.completed, m.offer.definition.RewardItem,
                             m.offer.definition.RewardQuality))
      return noRowAs(err, "mission update was not saved: {}");
    if (m.completed) {
      const auto entry = w.players.find(m.owner);
      const std::uint32_t credits = entry == w.players.end() ? 0 : entry->second.references.Credits;
      if (auto err = expectRow(tx,
                               "SELECT id FROM players WHERE id=? AND credits=? AND NOT EXISTS (SELECT 1 FROM "
                               "mission_keys WHERE mission_id=?) AND NOT EXISTS (SELECT 1 FROM items WHERE id=?)",
                               m.owner, credits, m.id, m.objective))
        return noRowAs(err, "mission settlement was not saved: {}");
      if (m.offer.definition.RewardItem != 0) {
        const auto r = w.items.find(w.lastItem);
        const auto p = w.placements.find(w.lastItem);
        error err = r == w.items.end() || p == w.placements.end() || p->second.Player != m.owner
                        ? noRows()
                        : expectHeldItem(tx, w.lastItem, r->second.Type, r->second.Template, r->second.Quality,
                                         p->second);
        if (err) return noRowAs(err, "mission item reward was not saved: {}");
      }
    }
  }

  if (w.vitalUpdate) {
    const auto values = vitalsValues(w.vitalUpdate->Vitals);
    if (auto err = verifyRow(tx, "characters", w.vitalUpdate->ID, vitalsColumns(), values))
      return noRowAs(err, "player {} resources were not saved: {}", w.vitalUpdate->ID);
  }

  for (const auto& s : w.spawned) {
    const std::uint32_t id = s.state.Character.Profile.ID;
    auto stored = readNPC(tx, id);
    if (!stored) return wrapAny(stored.error(), "spawned NPC {} was not saved: {}", id);
    if (*stored != s.state) return errorf("spawned NPC {} state changed before commit", id);
    if (s.pet) {
      if (auto err = expectRow(tx,
                               "SELECT npc_id FROM pets WHERE npc_id=? AND (owner_id,program_id,expires_at) IS (?,?,?)",
                               id, s.pet->owner, s.pet->program, s.pet->expiresAt))
        return noRowAs(err, "pet ownership was not saved: {}");
    }
  }

  if (w.mission) {
    const acceptedMission& m = *w.mission;
    auto doors = countOf(tx, "SELECT count(*) FROM mission_doors WHERE mission_id=?", m.id);
    if (!doors) return doors.error();
    if (*doors != static_cast<std::int64_t>(m.doors.size()))
      return errorf("mission {} door count changed before commit", m.id);
    for (const auto& door : m.doors) {
      auto st = tx.prepare("SELECT id,passage,template FROM mission_doors WHERE id=? AND mission_id=?");
      if (!st) return st.error();
      if (auto err = st->bindAll(door.id, m.id)) return err;
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) return noRows();
      missionDoor stored;
      if (auto err = st->scan(stored.id, stored.passage, stored.templateID)) return err;
      if (stored.id != door.id || stored.passage != door.passage || stored.templateID != door.templateID)
        return errorf("mission door {} changed before commit", door.id);
    }
  }

  if (w.removedMission) {
    const acceptedMission& m = *w.removedMission;
    auto left = tx.queryValue<std::int64_t>(
        "SELECT (SELECT count(*) FROM characters WHERE id >= 1000000 AND playfield = ?) + "
        "(SELECT count(*) FROM missions WHERE id = ?) + (SELECT count(*) FROM mission_doors WHERE mission_id = ?)",
        m.world, m.id, m.id);
    if (!left) return left.error();
    if (left->value_or(0) != 0) return errorf("retired mission {} retains its assignment, NPCs or doors", m.id);
  }

  if (!w.collectedResources.empty()) {
    for (const auto& [resource, item] : w.collectedResources)
      if (auto err = expectRow(tx, "SELECT resource_id FROM resource_depletions WHERE resource_id=?", resource))
        return noRowAs(err, "resource {} depletion was not saved: {}", resource);
    for (const auto& [resource, item] : w.collectedResources) {
      const auto r = w.items.find(item);
      const auto p = w.placements.find(item);
      error err = r == w.items.end() || p == w.placements.end()
                      ? noRows()
                      : expectHeldItem(tx, item, r->second.Type, r->second.Template, r->second.Quality, p->second);
      if (!err)
        err = expectRow(tx, "SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM item_locations WHERE resource_id=?)", resource);
      if (err) return noRowAs(err, "collected resource {} ownership was not saved: {}", resource);
    }
  }

  if (w.copiedMissionKey) {
    const auto& k = *w.copiedMissionKey;
    const auto p = w.placements.find(k.itemID);
    error err = p == w.placements.end()
                    ? noRows()
                    : expectRow(tx,
                                "SELECT mission_keys.item_id FROM mission_keys JOIN items ON items.id = "
                                "mission_keys.item_id JOIN item_locations ON item_locations.item_id = items.id "
                                "WHERE mission_keys.item_id=? AND mission_keys.mission_id=? AND (items.type, "
                                "items.template, items.quality, items.count, items.ammo) IS (?, ?, 1, 1, 0) AND "
                                "item_locations.player_id=? AND item_locations.slot=? AND "
                                "item_locations.reclaim_at IS NULL",
                                k.itemID, k.missionID, missionKeyType, missionKeyTemplate, p->second.Player,
                                p->second.Slot);
    if (err) return noRowAs(err, "copied mission key was not saved: {}");
  }
  return {};
}

error itemWrite::persist(transaction& tx) {
  if (auto err = writeItemChanges(tx, *this)) return err;
  return verifyItemWrite(tx, *this);
}

}  // namespace qv
