// The item write transaction: the write phase, in an order that keeps the
// schema's foreign keys and unique slot indexes satisfied at every statement
// (placements removed before any is inserted, item rows before their
// placements and deleted only after them, a new mission before world items
// refer to it, NPC rows before placements refer to their corpses), then the
// read-back of what the zone relies on after the commit.
#include "world/item_write.hpp"

#include "database/item_write_rows.hpp"
#include "database/player_write.hpp"
#include "missions/mission_store.hpp"
#include "world/npc_state.hpp"
#include "protocol/identity_types.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

namespace qv {

namespace {

// The no-row error of a step wrapped into the step's message; any other
// error comes back unchanged.
template <typename... A>
error noRowAs(error err, fmt::format_string<A..., const error&> message, A&&... args) {
  if (!err || !is(err, noRows())) return err;
  return wrapf(err, message, std::forward<A>(args)..., std::as_const(err));
}

// Wraps every failure, a broken statement as well as a missing row. The message's last placeholder
// takes the error itself, after those for `args`.
template <typename... A>
error wrapAny(error err, fmt::format_string<A..., const error&> message, A&&... args) {
  if (!err) return err;
  return wrapf(err, message, std::forward<A>(args)..., std::as_const(err));
}

// The two flags are independent: with only `updateVitals` set, the function ends after the vitals
// columns.
error writePlayer(transaction& tx, std::uint32_t id, const inventoryPlayerWrite& e) {
  if (e.metadata)
    if (auto err = insertPlayerRecord(tx, e.record)) return err;
  if (e.updateVitals) {
    const auto values = vitalsValues(e.vitals);
    if (auto err = updateRecord(tx, "characters", id, vitalsColumns(), values)) return err;
  }
  if (!e.metadata) return {};

  const auto& r = e.references;
  const inventoryValues values{
      .credits = r.Credits, .mapFlags = r.MapFlags, .clanTokens = r.ClanTokens, .syndicateTokens = r.SyndicateTokens};
  if (auto err = updateInventoryValues(tx, id, values)) return err;
  if (auto err = checkInventoryValues(tx, id, values))
    return noRowAs(err, "player {} inventory metadata was not saved: {}", id);

  // Every wanted nano is inserted without looking at what is stored, and the rest are removed
  // afterwards. With 5 and 9 stored and 9 and 12 wanted, the table goes through 5, 9, 12 to 9, 12.
  for (std::uint32_t nano : r.LearnedNanos)
    if (auto err = insertLearnedNano(tx, id, nano)) return err;
  if (auto err = removeLearnedNanosExcept(tx, id, r.LearnedNanos)) return err;
  auto stored = learnedNanos(tx, id);
  if (!stored) return stored.error();
  // Vector equality depends on order and length, so a sorted copy is compared with the stored
  // list, which has to come back ascending.
  std::vector<std::uint32_t> wanted = r.LearnedNanos;
  std::sort(wanted.begin(), wanted.end());
  if (*stored != wanted) return errorf("player {} learned nanos were not saved", id);
  return {};
}

// Stores one spawned NPC and whatever hangs on it. Its own rows go in first because the encounter
// and pet rows name its id. Both `s` and `w` are changed on the way: the playfield in one, the
// saved copy in the other.
error writeSpawned(transaction& tx, itemWrite& w, inventoryNPCWrite& s) {
  const std::uint32_t id = s.state.Character.Profile.ID;
  // Encounter NPCs of a new mission live in its private world.
  if (w.mission) s.state.Character.Position.Playfield = w.mission->world;
  // Copied after the playfield is set, so the stored row and the later read-back agree on the
  // mission's world.
  const npcState state = s.state;
  if (auto err = writeNPCState(tx, state, s.contributors ? &*s.contributors : nullptr)) return err;
  if (w.mission) {
    const std::uint16_t level = s.state.Character.Profile.Level;
    if (auto err = insertMissionEncounter(tx, id, w.mission->id, level)) return err;
    if (auto err = checkLivingEncounter(tx, id, w.mission->id, level))
      return wrapAny(err, "mission {} encounter {} was not saved: {}", w.mission->id, id);
  }
  if (s.pet) {
    if (auto err = insertPet(tx, id, s.pet->owner, s.pet->program, s.pet->expiresAt)) return err;
  }
  // Entered after `npcs.persist` has run, so this entry is not part of what that call wrote. The
  // next save falls one full interval after `now`, since the state was stored just here.
  w.npcs.checkpoint.saved[id] =
      savedNPC{.State = s.state, .Contributors = std::nullopt, .NextSave = w.now + npcSaveInterval};
  return {};
}

}  // namespace

// Stops at the first error, by which time `w` may already hold ids and playfields that the failed
// transaction discards.
error writeItemChanges(transaction& tx, itemWrite& w) {
  // Comes before any change: if the import no longer matches, nothing has been written yet.
  if (w.imported)
    if (auto err = w.imported->checkUnchanged(tx)) return err;
  for (const auto& [id, e] : w.players)
    if (auto err = writePlayer(tx, id, e)) return err;

  // Each row is removed by its expected values, so a placement the database holds differently ends
  // the write. If items 7 and 8 swap slots 64 and 65, inserting 7 at 65 while the old row of 8 is
  // still there would break the unique slot index.
  for (const auto& [id, p] : w.removedPlacements) {
    if (auto err = removeItemPlacement(tx, id, p)) return noRowAs(err, "remove item {} expected placement: {}", id);
  }

  if (auto err = w.npcs.persist(tx)) return err;

  // New and altered items both go through the upsert. The values are bound by position and must
  // stay in the order of the column list.
  for (const auto& [id, r] : w.changedItems) {
    const sqlValue values[] = {r.Type, r.Template, r.Quality, r.Count, r.Ammo};
    if (auto err = upsertRecord(tx, "items", id, "type, template, quality, count, ammo", values)) return err;
  }
  for (std::uint32_t id : w.removedItems)
    if (auto err = deleteItemRow(tx, id)) return noRowAs(err, "remove item {}: {}", id);

  // Fills in the world that `writeSpawned` gives to the encounter NPCs, so it has to run before
  // them.
  if (w.mission)
    if (auto err = insertMission(tx, *w.mission)) return err;

  for (const auto& [id, p] : w.addedPlacements) {
    if (auto err = insertItemPlacement(tx, id, p)) return wrapAny(err, "save item {} placement: {}", id);
    if (p.Resource == 0) continue;
    const auto r = w.items.find(id);
    // An item without a record in `items` has nothing to compare with and is treated like a
    // missing row.
    error err = r == w.items.end() ? noRows()
                                   : checkResourceItem(tx, id, r->second.Type, r->second.Template, r->second.Quality,
                                                       p.Resource, p.Position);
    if (err) return wrapAny(err, "world resource {} was not saved: {}", p.Resource);
  }

  for (const auto& [resource, item] : w.collectedResources)
    if (auto err = insertResourceDepletion(tx, resource)) return wrapAny(err, "deplete resource {}: {}", resource);

  // Runs after `writePlayer`, so for a character in both lists this record's values stand in any
  // column that both write.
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
    if (auto err = insertCopiedMissionKey(tx, k.itemID, k.missionID))
      return wrapAny(err, "save copied mission key: {}");
  }

  if (w.updatedMission) {
    const acceptedMission& m = *w.updatedMission;
    if (auto err = updateMissionProgress(tx, m.id, m.owner, m.objective, m.completed))
      return wrapAny(err, "update mission {}: {}", m.id);
    // A finished mission may keep no bound keys. The count comes after the item deletions and the
    // copied key, so it sees the keys as this write leaves them.
    if (m.completed) {
      auto keys = countMissionKeys(tx, m.id);
      if (!keys) return keys.error();
      if (*keys != 0) return errorf("completed mission {} retains bound keys", m.id);
    }
  }

  if (w.removedMission) {
    const acceptedMission& m = *w.removedMission;
    auto keys = countMissionKeys(tx, m.id);
    if (!keys) return keys.error();
    // Keys still bound stop the write before the mission row is deleted, so no key is left
    // pointing at a retired mission.
    if (*keys != 0) return errorf("retired mission {} retains bound keys", m.id);
    if (auto err = deleteMissionRow(tx, m.id, m.owner)) return wrapAny(err, "remove mission {}: {}", m.id);
  }

  if (w.skillLock)
    if (auto err = writeSkillLock(tx, w.skillLock->Player, w.skillLock->Skill, w.skillLock->Until)) return err;

  if (w.vitalUpdate) {
    auto changed = updateCharacterVitals(tx, w.vitalUpdate->ID, w.vitalUpdate->Vitals);
    if (!changed) return changed.error();
    // A count other than 1, such as 0 for an unknown player, fails the whole write.
    if (*changed != 1) return errorf("player {} resource update affected {} rows", w.vitalUpdate->ID, *changed);
  }

  return raiseWorldCounters(tx, w.lastItem, w.nextCharacter, w.nextNPC);
}

// ---- verification ----

namespace {

// The NPC as stored: its `characters` row joined with its `npcs` row.
result<npcState> readNPC(transaction& tx, std::uint32_t id) {
  auto st = tx.prepare(storedNPCQuery());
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
  // Column 0 is the id and the record's columns follow, so the NPC fields start right after them:
  // with 30 record columns, at 31. The query has to select them in the order `fields` visits them.
  int column = 1 + static_cast<int>(splitColumns(recordColumns()).size());
  error err;
  fields(out, [&](std::string_view, auto& v) {
    using T = std::remove_cvref_t<decltype(v)>;
    const int i = column++;
    // The visit is not broken off, so after the first error the remaining fields are passed over
    // and that error is kept.
    if (err) return;
    auto value = st->column<T>(i);
    if (!value) err = value.error();
    else v = std::move(*value);
  });
  if (err) return fail(err);
  return out;
}

}  // namespace

// Compares what the transaction now holds with what the zone is about to install. It needs the ids
// that the write phase fills in, and it changes nothing in `w`.
error verifyItemWrite(transaction& tx, const itemWrite& w) {
  if (auto err = checkWorldCounters(tx, w.lastItem, w.nextCharacter, w.nextNPC))
    return noRowAs(err, "world inventory allocation was not saved: {}");

  if (w.mission) {
    const acceptedMission& m = *w.mission;
    if (auto err = checkMissionWorld(tx, m.world)) return noRowAs(err, "mission world allocation was not saved: {}");
    if (auto err =
            checkNewMission(tx, m.id, m.objective, m.offer.definition.RewardItem, m.offer.definition.RewardQuality))
      return noRowAs(err, "mission objective or item reward selection was not saved: {}");
  }

  if (w.updatedMission) {
    const acceptedMission& m = *w.updatedMission;
    if (auto err = checkMissionProgress(tx, m.id, m.objective, m.completed, m.offer.definition.RewardItem,
                                        m.offer.definition.RewardQuality))
      return noRowAs(err, "mission update was not saved: {}");
    if (m.completed) {
      const auto entry = w.players.find(m.owner);
      // An owner without a player entry is checked against 0 credits.
      const std::uint32_t credits = entry == w.players.end() ? 0 : entry->second.references.Credits;
      if (auto err = checkMissionSettled(tx, m.owner, credits, m.id, m.objective))
        return noRowAs(err, "mission settlement was not saved: {}");
      if (m.offer.definition.RewardItem != 0) {
        // The reward has to be the last item allocated, as its id is taken from `lastItem`: with
        // `lastItem` at 500, item 500 must be placed with the mission's owner.
        const auto r = w.items.find(w.lastItem);
        const auto p = w.placements.find(w.lastItem);
        error err = r == w.items.end() || p == w.placements.end() || p->second.Player != m.owner
                        ? noRows()
                        : checkHeldItem(tx, w.lastItem, r->second.Type, r->second.Template, r->second.Quality,
                                        p->second.Player, p->second.Slot);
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
      if (auto err = checkPet(tx, id, s.pet->owner, s.pet->program, s.pet->expiresAt))
        return noRowAs(err, "pet ownership was not saved: {}");
    }
  }

  if (w.mission) {
    const acceptedMission& m = *w.mission;
    auto doors = countMissionDoors(tx, m.id);
    if (!doors) return doors.error();
    // The count catches what the loop below cannot: a fourth row beside three expected doors would
    // pass every single door test.
    if (*doors != static_cast<std::int64_t>(m.doors.size()))
      return errorf("mission {} door count changed before commit", m.id);
    for (const auto& door : m.doors) {
      auto stored = readMissionDoor(tx, door.id, m.id);
      if (!stored) return stored.error();
      if (stored->id != door.id || stored->passage != door.passage || stored->templateID != door.templateID)
        return errorf("mission door {} changed before commit", door.id);
    }
  }

  if (w.removedMission) {
    const acceptedMission& m = *w.removedMission;
    auto left = retiredMissionLeftovers(tx, m.world, m.id);
    if (!left) return left.error();
    if (*left != 0) return errorf("retired mission {} retains its assignment, NPCs or doors", m.id);
  }

  if (!w.collectedResources.empty()) {
    for (const auto& [resource, item] : w.collectedResources)
      if (auto err = checkResourceDepleted(tx, resource))
        return noRowAs(err, "resource {} depletion was not saved: {}", resource);
    for (const auto& [resource, item] : w.collectedResources) {
      const auto r = w.items.find(item);
      const auto p = w.placements.find(item);
      error err = r == w.items.end() || p == w.placements.end()
                      ? noRows()
                      : checkHeldItem(tx, item, r->second.Type, r->second.Template, r->second.Quality, p->second.Player,
                                      p->second.Slot);
      // Asked only once the item is known to be held, so the first failure is the one reported.
      if (!err) err = checkResourceUnplaced(tx, resource);
      if (err) return noRowAs(err, "collected resource {} ownership was not saved: {}", resource);
    }
  }

  if (w.copiedMissionKey) {
    const auto& k = *w.copiedMissionKey;
    const auto p = w.placements.find(k.itemID);
    // A key that has no placement after the write cannot be in the player's hands, so it fails
    // like a missing row.
    error err = p == w.placements.end() ? noRows()
                                        : checkCopiedMissionKey(tx, k.itemID, k.missionID, missionKeyIdentity,
                                                                missionKeyTemplate, p->second.Player, p->second.Slot);
    if (err) return noRowAs(err, "copied mission key was not saved: {}");
  }
  return {};
}

// The read-back goes through the same transaction, so it sees the changes before they are
// committed and its error can still undo them.
error itemWrite::persist(transaction& tx) {
  if (auto err = writeItemChanges(tx, *this)) return err;
  return verifyItemWrite(tx, *this);
}

}  // namespace qv
