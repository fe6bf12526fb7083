/*
 * Decides which NPCs a zone simulates and what has to be stored of them. `refreshNearness` keeps a
 * memory of who stands near whom, and `simulationNPCs` turns it into the set of NPCs whose active
 * window is open. The ids of that set go into `prepareNPCWrite`, which compares live records with
 * the saved copies and returns the changed rows together with a checkpoint. It leaves the copies
 * alone: `applyNPCCheckpoint` updates them, to be called once the rows are committed.
 */
#include "world/npc_state.hpp"

#include "gamedata/load.hpp"
#include "npc/npc_types.hpp"
#include "world/character_record.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_runtime.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace qv {

namespace {

// Must not be smaller than the simulation range, or a player in range could stand outside the nine
// cells that are searched. At 200, an NPC at x 199 (cell 0) and a player at x 399 (cell 1) are
// exactly in range and in neighbouring cells.
constexpr float npcCellSize = 200;

// The corpse's items are not part of the stored state, so taking an item does not by itself count
// as a change here.
bool sameCorpse(const corpseState& stored, const npcCorpse& live) {
  return stored.Looter == live.looter && stored.Team == live.team && stored.Credits == live.credits &&
         stored.ExpiresAt == live.expiresAt && stored.LootOrder == live.lootOrder;
}

// Maps an empty set to absence, so that having no contributors has one stored form.
std::optional<contributorMap> contributorsOf(const character& npc) {
  if (npc.damageContributors.empty()) return std::nullopt;
  return npc.damageContributors;
}

// Whether the stored map and the live one hold the same damage per contributor.
bool sameContributors(const std::optional<contributorMap>& stored, const contributorMap& live) {
  const std::size_t n = stored ? stored->size() : 0;
  // With equal sizes, finding each stored entry in the live map is enough; no search the other way
  // is needed.
  if (n != live.size()) return false;
  if (!stored) return true;
  for (const auto& [who, damage] : *stored) {
    auto it = live.find(who);
    if (it == live.end() || it->second != damage) return false;
  }
  return true;
}

// Every field but the character record.
bool sameNPCRow(npcState a, const npcState& b) {
  // `a` is a private copy, so its record can be overwritten to make that part compare equal. The
  // record has its own row and is compared separately.
  a.Character = b.Character;
  return a == b;
}

}  // namespace

npcState worldState(const server& s, const character& npc, bool present, wallTime respawnAt) {
  npcState out;
  out.Character = record(*s.statTables, npc);
  // Set from the live NPC after `record`, as `restoreNPCs` reads these two back unchanged, zeros
  // included.
  out.Character.Profile.Profession = npc.profession;
  out.Character.Profile.Stats = npc.stats;
  out.Definition = npc.npcDefinitionID;
  out.Present = present;
  out.RespawnAt = respawnAt;
  out.LeadingContributor = npc.leadingContributor;
  if (npc.motion) {
    const npcMotion& m = *npc.motion;
    out.IdleRoaming = m.roaming;
    out.Motion = motionState{m.home, m.destination, m.nextMove, m.moving, m.returning};
    // Only living NPCs with a definition that are not pets qualify. As their position and route
    // are replaced by home, walking about does not change the stored row and causes no write.
    // Pets, and corpses that still have motion, keep the real position and route.
    if (!npc.pet && !npc.corpse && npc.health > 0 && !npc.npcDefinitionID.empty()) {
      // At rest an NPC is stored where it spawned, facing as it spawned.
      const auto& groups = gameTables(s).NPCGroups;
      // A definition the content no longer has passes null to `npcSpawnRotation`.
      auto group = groups.find(npc.npcDefinitionID);
      out.Character.Position.Position = m.home;
      out.Character.Position.Rotation = npcSpawnRotation(group == groups.end() ? nullptr : group->second);
      out.Motion = motionState{m.home, m.home, wallTime{}, false, false};
    }
  }
  if (npc.corpse) {
    const npcCorpse& c = *npc.corpse;
    out.HasCorpse = true;
    out.Corpse = corpseState{c.looter, c.team, c.credits, c.expiresAt, c.lootOrder};
  }
  return out;
}

namespace {

// The cell index of a coordinate, clamped so that positions far out (or not
// a number) share edge cells instead of overflowing the conversion.
std::int64_t npcCellIndex(float coordinate) {
  // Small enough to convert exactly and to leave room for the steps of one cell to either side.
  constexpr double edge = 1e15;
  // Rounds down, not toward zero: x 399 is in cell 1 and x -1 in cell -1. Truncation would put -1
  // into cell 0 and make that cell twice as wide.
  const double q = std::floor(static_cast<double>(coordinate) / npcCellSize);
  // Tested before the clamp, which has no meaningful result for NaN; infinities end up in the edge
  // cells.
  if (std::isnan(q)) return 0;
  return static_cast<std::int64_t>(std::clamp(q, -edge, edge));
}

}  // namespace

// Height plays no part: NPCs above one another share a cell.
npcCell npcCellOf(std::uint32_t playfield, const vec3& position) {
  return npcCell{playfield, npcCellIndex(position[0]), npcCellIndex(position[2])};
}

// Who stood near which NPC at the last refresh of the simulation set. An NPC
// is near while a ready, loaded player stands within range of it and in one
// of the nine index cells around its own. Only the NPCs that moved, changed
// cell or record, and those around a player that came, went or moved are
// judged again; the others keep their answer.
struct npcNearness {
  struct player {
    // Both pointers take part in the comparison, so a new client or a new character under the same
    // key counts as a change even on the same spot.
    const worldClient* client = nullptr;
    const character* self = nullptr;
    npcCell cell;
    std::uint32_t x = 0, z = 0;  // the horizontal position's bits
    bool operator==(const player&) const = default;
  };
  struct npc {
    npcCell cell;
    const character* held = nullptr;
    // Bits instead of floats, because a NaN differs from itself and such an NPC would look moved
    // at each refresh.
    std::uint32_t x = 0, z = 0;
    // The last refresh that met this NPC in the index; an older number means it has left.
    std::uint64_t round = 0;
    // Must agree with the `near` map below: true exactly while the id is in it.
    bool near = false;
  };
  std::unordered_map<std::uint32_t, player> players;         // by client key
  std::unordered_map<std::uint32_t, npc> npcs;               // every NPC of the index
  std::map<std::uint32_t, std::shared_ptr<character>> near;  // the near ones, as the index holds them
  std::uint64_t round = 0;
};

namespace {

struct npcCellHash {
  std::size_t operator()(const npcCell& c) const {
    std::uint64_t h = c.playfield;
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(c.x);
    // Multiplying before each coordinate makes the result depend on their order, and the final
    // shift folds high bits into the low ones that pick a bucket.
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(c.z);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

std::uint32_t positionBits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Whether a player counts for the simulation set: its client is ready and
// loaded, its character a player standing somewhere finite.
const character* nearnessPlayer(const server& s, const worldClient* client) {
  if (!client || !client->ready || client->loading) return nullptr;
  auto found = s.characters.find(client->id);
  if (found == s.characters.end() || !found->second || found->second->npc) return nullptr;
  const character& p = *found->second;
  if (!std::isfinite(p.position[0]) || !std::isfinite(p.position[2])) return nullptr;
  return &p;
}

// Works in three steps: compare the players with the last refresh and mark the cells they touched,
// judge the NPCs that this or their own movement affects, then forget those no longer indexed.
void refreshNearness(server& s) {
  if (!s.nearness) s.nearness = std::make_shared<npcNearness>();
  npcNearness& memory = *s.nearness;
  const std::uint64_t round = ++memory.round;

  // The players now, by cell; the cells where one came, went or moved.
  std::unordered_map<npcCell, std::vector<const character*>, npcCellHash> grid;
  std::unordered_set<npcCell, npcCellHash> changed;
  std::unordered_set<std::uint32_t> present;
  for (const auto& [key, client] : s.clients) {
    const character* p = nearnessPlayer(s, client.get());
    auto last = memory.players.find(key);
    if (!p) {
      if (last != memory.players.end()) {
        // Marks the remembered cell, as the player now has no usable position; NPCs around it may
        // have lost their only player.
        changed.insert(last->second.cell);
        memory.players.erase(last);
      }
      continue;
    }
    present.insert(key);
    const npcNearness::player now{client.get(), p, npcCellOf(p->playfield, p->position), positionBits(p->position[0]),
                                  positionBits(p->position[2])};
    grid[now.cell].push_back(p);
    if (last == memory.players.end()) {
      changed.insert(now.cell);
      memory.players.emplace(key, now);
    } else if (!(last->second == now)) {
      // Both ends of the move are marked: NPCs around the old cell may lose the player and those
      // around the new one may gain it.
      changed.insert(last->second.cell);
      changed.insert(now.cell);
      last->second = now;
    }
  }
  // Catches players whose client is gone from `s.clients`; the loop above saw only clients still
  // there.
  std::erase_if(memory.players, [&](const auto& entry) {
    if (present.contains(entry.first)) return false;
    changed.insert(entry.second.cell);
    return true;
  });
  // Checks the same nine cells that `nearAny` searches, so a player change that can alter an NPC's
  // answer leads to a new judgement. With no change at all it costs one test.
  const auto aroundChange = [&](const npcCell& cell) {
    if (changed.empty()) return false;
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dz = -1; dz <= 1; ++dz)
        if (changed.contains(npcCell{cell.playfield, cell.x + dx, cell.z + dz})) return true;
    return false;
  };
  // The same test, in the same 32-bit arithmetic, as a look at every pair.
  const auto nearAny = [&](const npcCell& cell, const character& npc) {
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      for (std::int64_t dz = -1; dz <= 1; ++dz) {
        auto players = grid.find(npcCell{cell.playfield, cell.x + dx, cell.z + dz});
        if (players == grid.end()) continue;
        for (const character* p : players->second) {
          const float x = npc.position[0] - p->position[0];
          const float z = npc.position[2] - p->position[2];
          // Exactly at range counts as near: offsets of 120 and 160 give 14400 + 25600 = 40000,
          // which is not more than 200 squared. The negation makes a NaN distance count as near
          // too.
          if (!(x * x + z * z > npcSimulationRange * npcSimulationRange)) return true;
        }
      }
    }
    return false;
  };

  for (const auto& [cell, members] : s.npcCells) {
    // Worked out once per cell, since the members share the answer.
    const bool around = aroundChange(cell);
    for (const auto& [id, held] : members) {
      if (!held) continue;
      auto [entry, fresh] = memory.npcs.try_emplace(id);
      npcNearness::npc& e = entry->second;
      const std::uint32_t x = positionBits(held->position[0]), z = positionBits(held->position[2]);
      const bool moved = fresh || e.cell != cell || e.held != held.get() || e.x != x || e.z != z;
      // Stamped before the skip below; otherwise an NPC standing still would be taken for one that
      // left the index.
      e.round = round;
      if (!moved && !around) continue;
      // Read before `e.near` is overwritten, so that an NPC no longer near can be taken out of the
      // map.
      const bool wasNear = e.near && !fresh;
      e.cell = cell;
      e.held = held.get();
      e.x = x;
      e.z = z;
      e.near = nearAny(cell, *held);
      if (e.near) {
        // Assigns as well as inserts: the record under this id may have been replaced while it
        // stayed near.
        memory.near.insert_or_assign(id, held);
      } else if (wasNear) {
        memory.near.erase(id);
      }
    }
  }
  // NPCs that left the index.
  std::erase_if(memory.npcs, [&](const auto& entry) {
    if (entry.second.round == round) return false;
    memory.near.erase(entry.first);
    return true;
  });
}

}  // namespace

const std::map<std::uint32_t, std::shared_ptr<character>>& simulationNPCs(server& s, wallTime t) {
  refreshNearness(s);
  const wallTime until = t + npcActiveTime;
  // Both maps are ordered by id, so the place after the last insertion is a good hint for the next
  // one and spares a search from the root.
  auto hint = s.simulatedNPCs.begin();
  for (const auto& [id, npc] : s.nearness->near) {
    npc->npcActiveUntil = until;
    hint = std::next(s.simulatedNPCs.insert_or_assign(hint, id, npc));
  }
  // The window's end is exclusive: an NPC last near at second 1000 is active until 1900, kept at
  // 1899 and dropped at 1900. One that was removed from the zone or replaced by another record
  // goes at once, whatever its window.
  std::erase_if(s.simulatedNPCs, [&](const auto& entry) {
    const auto& [id, npc] = entry;
    auto live = s.characters.find(id);
    return !npc || !(t < npc->npcActiveUntil) || live == s.characters.end() || live->second != npc;
  });
  // A reference to the zone's own set, which the next call changes; `npcIDs` gives a lasting copy
  // of the ids.
  return s.simulatedNPCs;
}

std::set<std::uint32_t> npcIDs(const std::map<std::uint32_t, std::shared_ptr<character>>& npcs) {
  std::set<std::uint32_t> ids;
  for (const auto& [id, npc] : npcs) ids.insert(id);
  return ids;
}

// Picks the NPCs that may need saving, writes down for those that are due only what differs from
// their saved copy, then lists the ids to forget. The candidate pointers are borrowed, so the zone
// must not change during the call.
npcWrite prepareNPCWrite(const server& s, const std::set<std::uint32_t>& active, const itemStore& store) {
  const std::set<std::uint32_t>& previous = s.activeNPCs;
  const auto& saved = s.savedNPCs;
  const std::uint32_t retiredWorld = store.removedMission ? store.removedMission->world : 0;
  // A flag of its own, because a world number of 0 alone would not show whether a mission is being
  // removed.
  const bool retiring = store.removedMission != nullptr;

  std::map<std::uint32_t, const character*> candidates;
  // Ids that may end up as removed: those looked at here but without a live or queued record.
  std::set<std::uint32_t> considered;
  const auto live = [&](std::uint32_t id) -> const character* {
    auto it = s.characters.find(id);
    return it == s.characters.end() ? nullptr : it->second.get();
  };
  if (store.checkpointAt != wallTime{} && saved) {
    // A regular checkpoint looks only at the NPCs simulated now or at the last one.
    for (std::uint32_t id : active)
      if (const character* c = live(id)) candidates[id] = c;
    for (std::uint32_t id : previous) {
      if (const character* c = live(id)) candidates[id] = c;
      considered.insert(id);
    }
  } else {
    // The full look also takes in players; the loop below skips them.
    for (const auto& [id, c] : s.characters) candidates[id] = c.get();
    if (saved)
      for (const auto& [id, copy] : *saved) considered.insert(id);
  }
  // A queued NPC is a candidate even when it is not in the character table. It is then stored as
  // not present with its respawn time, and not listed as removed.
  std::map<std::uint32_t, wallTime> respawnAt;
  for (const auto& r : s.npcRespawns) {
    if (!r.npc) continue;
    candidates[r.npc->id] = r.npc.get();
    respawnAt[r.npc->id] = r.at;
  }
  // Only the candidates go; their ids stay in `considered`, which is how the second loop finds
  // them and reports them as removed.
  if (retiring) std::erase_if(candidates, [&](const auto& e) { return e.second->playfield == retiredWorld; });

  npcWrite w;
  const wallTime now = store.checkpointAt != wallTime{} ? store.checkpointAt : s.clock->wallNow();
  w.now = now;
  auto& cp = w.checkpoint;
  for (const auto& [n, npc] : candidates) {
    if (!npc || !npc->npc) continue;
    const savedNPC* copy = nullptr;
    if (saved)
      if (auto it = saved->find(n); it != saved->end()) copy = &it->second;
    const bool simulated = active.contains(n);
    const bool left = previous.contains(n) && !simulated;
    const bool corpseChanged =
        npc->corpse && (!copy || !copy->State.HasCorpse || !sameCorpse(copy->State.Corpse, *npc->corpse));
    // An NPC that just left the simulation is saved at once, as later checkpoints no longer look
    // at it. A changed corpse does not wait for its save time either; other simulated NPCs wait
    // for theirs.
    const bool due =
        !saved || store.flush || left || corpseChanged || (simulated && (!copy || !(now < copy->NextSave)));
    if (!due) continue;

    auto respawn = respawnAt.find(n);
    npcState state = worldState(s, *npc, live(n) != nullptr, respawn == respawnAt.end() ? wallTime{} : respawn->second);
    wallTime next = copy ? copy->NextSave : wallTime{};
    // A save time still ahead is kept, so an early save for a corpse does not shift the rhythm. A
    // new one is drawn when there is none, when the NPC has just joined the simulation, or when
    // the old one is reached.
    if (next == wallTime{} || (simulated && !previous.contains(n)) || !(now < next))
      next = now + npcSaveInterval + s.random->durationBelow(npcSaveSpread);
    // Remembers the copy this comparison was made against; `applyNPCCheckpoint` checks it later.
    if (copy) cp.previous[n] = *copy;
    // Record, NPC row and contributors are compared one by one. A due NPC without changes adds
    // none of these and only gets its new save time through the checkpoint.
    if (!copy || copy->State.Character != state.Character) w.characterRows.push_back(n);
    if (!copy || !sameNPCRow(copy->State, state)) w.npcRows.push_back(n);
    if (!sameContributors(copy ? copy->Contributors : std::nullopt, npc->damageContributors))
      w.contributors[n] = contributorsOf(*npc);
    // Not compared with anything: running effects are written each time the NPC is due.
    if (!npc->activeNanos.empty()) w.effects.push_back(activeNanosWrite{n, npc->activeNanos});
    // Moves `state` away, so the comparisons have to come first.
    cp.saved[n] = savedNPC{std::move(state), contributorsOf(*npc), next};
  }
  for (std::uint32_t n : considered) {
    if (candidates.contains(n)) continue;
    const savedNPC* copy = nullptr;
    if (saved)
      if (auto it = saved->find(n); it != saved->end()) copy = &it->second;
    // The playfield comes from the saved copy, because the live record is no longer among the
    // candidates.
    const bool inRetiredWorld = retiring && copy && copy->State.Character.Position.Playfield == retiredWorld;
    if (!(inRetiredWorld || store.flush || active.contains(n) || previous.contains(n))) continue;
    cp.removed.push_back(n);
    if (copy) cp.previous[n] = *copy;
  }
  return w;
}

namespace {

// Whether two saved copies (or their absence) are the same: equal state, the
// identical next save time and the same damage per contributor.
bool sameSavedCopy(const savedNPC* a, const savedNPC* b) {
  // Two absent copies are equal, which lets a first save through where there was nothing before.
  if (!a || !b) return !a && !b;
  static const contributorMap none;
  const contributorMap& ca = a->Contributors ? *a->Contributors : none;
  const contributorMap& cb = b->Contributors ? *b->Contributors : none;
  return a->State == b->State && a->NextSave == b->NextSave && ca == cb;
}

const savedNPC* findCopy(const std::map<std::uint32_t, savedNPC>& copies, std::uint32_t id) {
  auto it = copies.find(id);
  return it == copies.end() ? nullptr : &it->second;
}

}  // namespace

// Replaces or drops a copy only if it is still the one the write was prepared from. If it changed
// in the meantime, say to a later save time, the newer copy stays and this entry is passed over.
void applyNPCCheckpoint(server& s, const std::map<std::uint32_t, savedNPC>& previous,
                        const std::map<std::uint32_t, savedNPC>& saved, const std::vector<std::uint32_t>& removed) {
  if (!s.savedNPCs) s.savedNPCs.emplace();
  auto& current = *s.savedNPCs;
  for (const auto& [id, copy] : saved)
    if (sameSavedCopy(findCopy(previous, id), findCopy(current, id))) current[id] = copy;
  // An id that had no copy passes the test as well; erasing it then does nothing.
  for (std::uint32_t id : removed)
    if (sameSavedCopy(findCopy(previous, id), findCopy(current, id))) current.erase(id);
}

}  // namespace qv
