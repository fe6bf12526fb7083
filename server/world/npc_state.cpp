#include "world/npc_state.hpp"

#include "gamedata/load.hpp"
#include "npc/npc_types.hpp"
#include "world/character_record.hpp"
#include "world/world_runtime.hpp"
#include "world/zone_runtime.hpp"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

constexpr float npcCellSize = 200;

bool sameCorpse(const corpseState& stored, const npcCorpse& live) {
  return stored.Looter == live.looter && stored.Team == live.team && stored.Credits == live.credits &&
         stored.ExpiresAt == live.expiresAt && stored.LootOrder == live.lootOrder;
}

std::optional<contributorMap> contributorsOf(const character& npc) {
  if (npc.damageContributors.empty()) return std::nullopt;
  return npc.damageContributors;
}

// Whether the stored map and the live one hold the same damage per contributor.
bool sameContributors(const std::optional<contributorMap>& stored, const contributorMap& live) {
  const std::size_t n = stored ? stored->size() : 0;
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
  a.Character = b.Character;
  return a == b;
}

}  // namespace

npcState worldState(const server& s, const character& npc, bool present, wallTime respawnAt) {
  npcState out;
  out.Character = record(*s.statTables, npc);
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
    if (!npc.pet && !npc.corpse && npc.health > 0 && !npc.npcDefinitionID.empty()) {
      // At rest an NPC is stored where it spawned, facing as it spawned.
      const auto& groups = gameTables(s).NPCGroups;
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
  constexpr double edge = 1e15;
  const double q = std::floor(static_cast<double>(coordinate) / npcCellSize);
  if (std::isnan(q)) return 0;
  return static_cast<std::int64_t>(std::clamp(q, -edge, edge));
}

}  // namespace

npcCell npcCellOf(std::uint32_t playfield, const vec3& position) {
  return npcCell{playfield, npcCellIndex(position[0]), npcCellIndex(position[2])};
}

std::map<std::uint32_t, std::shared_ptr<character>> simulationNPCs(server& s, wallTime t) {
  for (const auto& [id, client] : s.clients) {
    if (!client || !client->ready || client->loading) continue;
    auto found = s.characters.find(client->id);
    if (found == s.characters.end() || !found->second || found->second->npc) continue;
    const character& player = *found->second;
    if (!std::isfinite(player.position[0]) || !std::isfinite(player.position[2])) continue;
    const npcCell centre = npcCellOf(player.playfield, player.position);
    for (std::int64_t dx = -1; dx <= 1; ++dx) {
      for (std::int64_t dz = -1; dz <= 1; ++dz) {
        auto cell = s.npcCells.find(npcCell{centre.playfield, centre.x + dx, centre.z + dz});
        if (cell == s.npcCells.end()) continue;
        for (const auto& [npcID, npc] : cell->second) {
          const float x = npc->position[0] - player.position[0];
          const float z = npc->position[2] - player.position[2];
          if (x * x + z * z > npcSimulationRange * npcSimulationRange) continue;
          npc->npcActiveUntil = t + npcActiveTime;
          s.simulatedNPCs[npcID] = npc;
        }
      }
    }
  }
  std::erase_if(s.simulatedNPCs, [&](const auto& entry) {
    const auto& [id, npc] = entry;
    auto live = s.characters.find(id);
    return !npc || !(t < npc->npcActiveUntil) || live == s.characters.end() || live->second != npc;
  });
  return s.simulatedNPCs;
}

std::set<std::uint32_t> npcIDs(const std::map<std::uint32_t, std::shared_ptr<character>>& npcs) {
  std::set<std::uint32_t> ids;
  for (const auto& [id, npc] : npcs) ids.insert(id);
  return ids;
}

npcWrite prepareNPCWrite(const server& s, const std::set<std::uint32_t>& active, const itemStore& store) {
  const std::set<std::uint32_t>& previous = s.activeNPCs;
  const auto& saved = s.savedNPCs;
  const std::uint32_t retiredWorld = store.removedMission ? store.removedMission->world : 0;
  const bool retiring = store.removedMission != nullptr;

  std::map<std::uint32_t, const character*> candidates;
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
    for (const auto& [id, c] : s.characters) candidates[id] = c.get();
    if (saved)
      for (const auto& [id, copy] : *saved) considered.insert(id);
  }
  std::map<std::uint32_t, wallTime> respawnAt;
  for (const auto& r : s.npcRespawns) {
    if (!r.npc) continue;
    candidates[r.npc->id] = r.npc.get();
    respawnAt[r.npc->id] = r.at;
  }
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
    const bool due =
        !saved || store.flush || left || corpseChanged || (simulated && (!copy || !(now < copy->NextSave)));
    if (!due) continue;

    auto respawn = respawnAt.find(n);
    npcState state = worldState(s, *npc, live(n) != nullptr, respawn == respawnAt.end() ? wallTime{} : respawn->second);
    wallTime next = copy ? copy->NextSave : wallTime{};
    if (next == wallTime{} || (simulated && !previous.contains(n)) || !(now < next))
      next = now + npcSaveInterval + s.random->durationBelow(npcSaveSpread);
    if (copy) cp.previous[n] = *copy;
    if (!copy || copy->State.Character != state.Character) w.characterRows.push_back(n);
    if (!copy || !sameNPCRow(copy->State, state)) w.npcRows.push_back(n);
    if (!sameContributors(copy ? copy->Contributors : std::nullopt, npc->damageContributors))
      w.contributors[n] = contributorsOf(*npc);
    if (!npc->activeNanos.empty()) w.effects.push_back(activeNanosWrite{n, npc->activeNanos});
    cp.saved[n] = savedNPC{std::move(state), contributorsOf(*npc), next};
  }
  for (std::uint32_t n : considered) {
    if (candidates.contains(n)) continue;
    const savedNPC* copy = nullptr;
    if (saved)
      if (auto it = saved->find(n); it != saved->end()) copy = &it->second;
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

void applyNPCCheckpoint(server& s, const std::map<std::uint32_t, savedNPC>& previous,
                        const std::map<std::uint32_t, savedNPC>& saved, const std::vector<std::uint32_t>& removed) {
  if (!s.savedNPCs) s.savedNPCs.emplace();
  auto& current = *s.savedNPCs;
  for (const auto& [id, copy] : saved)
    if (sameSavedCopy(findCopy(previous, id), findCopy(current, id))) current[id] = copy;
  for (std::uint32_t id : removed)
    if (sameSavedCopy(findCopy(previous, id), findCopy(current, id))) current.erase(id);
}

}  // namespace qv
