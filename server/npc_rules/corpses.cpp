/*
 * Fills a killed NPC's corpse with credits and items, lifts it clear of the ground, and takes it
 * away once its time is up. The roll and the lift edit the character they are given. Expiry works
 * through the zone's `corpseExpiry` list: a due corpse is first written to the database, then
 * dropped from memory, then announced as removed to the clients that see it. When the write fails,
 * the corpse stays and goes back on the list for the next pass.
 */
#include "npc_rules/corpses.hpp"

#include "combat/damage.hpp"
#include "database/corpse_rows.hpp"
#include "database/identities.hpp"
#include "gamedata/load.hpp"
#include "geometry/terrain.hpp"
#include "item_rules/corpse_loot.hpp"
#include "item_rules/item_packets.hpp"
#include "npc/npc_types.hpp"
#include "npc_rules/npc_outcome.hpp"
#include "npc_rules/npc_ticks.hpp"
#include "protocol/message_packet.hpp"
#include "task/log.hpp"
#include "world/combat_outbox.hpp"
#include "world/npc_restore.hpp"
#include "world/npc_state.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace qv {

namespace {

// A lowest..highest draw; a range whose top is not above its bottom is the bottom.
std::uint32_t corpseRangeDraw(const server& zone, std::uint32_t lowest, std::uint32_t highest) {
  if (highest <= lowest) return lowest;
  // The + 1 makes the top reachable: 10..12 draws among 3 values and adds 0, 1 or 2.
  return lowest + combatRollOf(zone, highest - lowest + 1);
}

// The first corpse slot from `from` on that no item of the corpse uses.
std::uint32_t freeCorpseSlot(const std::vector<ownedItem>& items, std::uint32_t from) {
  // With slots 0, 1 and 3 in use, a search from 1 answers 2 and a search from 3 answers 4.
  std::set<std::uint32_t> used;
  for (const ownedItem& item : items) used.insert(item.Slot);
  while (used.contains(from)) ++from;
  return from;
}

// The corpse's item ids followed, for a container, by the ids it holds.
std::vector<std::uint32_t> corpseItemIDs(const server& zone, const npcCorpse& corpse) {
  std::vector<std::uint32_t> ids;
  for (const ownedItem& item : corpse.items) {
    ids.push_back(item.ID);
    auto record = zone.items.find(item.ID);
    if (record == zone.items.end()) continue;
    for (const auto& [label, held] : record->second.Slots)
      if (held) ids.push_back(*held);
  }
  return ids;
}

}  // namespace

error corpseExpiryWrite::persist(transaction& tx) {
  if (error err = deleteExpiredCorpseItems(tx, removed)) return err;
  // A respawn time keeps the NPC's stored state, with its tally if there is one; a zero time means
  // nobody comes back, so the row is deleted below instead.
  if (state.RespawnAt != wallTime{}) return writeNPCState(tx, state, contributors ? &*contributors : nullptr);
  const std::uint32_t id = state.Character.Profile.ID;
  if (error err = deleteNPCCharacterRow(tx, id)) return wrapf(err, "expire NPC {}: {}", id, err.message());
  return {};
}

result<std::vector<ownedItem>> rollCorpseLoot(server& zone, character& npc) {
  std::vector<ownedItem> dropped;
  if (npc.health != 0 || !npc.corpse) return dropped;
  // The edited NPC is dead while the zone's entry must still be alive. Once the edit has become
  // the zone's entry, its health is 0 and another call answers an empty list, which keeps the roll
  // to a single time.
  auto live = zone.characters.find(npc.id);
  if (live == zone.characters.end() || !live->second || live->second->health == 0) return dropped;
  const gameContent& content = gameTables(zone);
  npcCorpse& corpse = *npc.corpse;
  const NPCCombatProfile* profile = npc.combatProfile.get();

  if (profile && profile->Credits[1] != 0) {
    // Always a draw, even of one value, so that the later draws keep their places.
    const std::uint32_t lowest = std::min(profile->Credits[0], profile->Credits[1]);
    // Credits {20, 30} draw among 11 values, 20 to 30. A reversed {30, 20} has 20 as its lowest
    // and draws among 1 value, so it gives 20.
    const std::uint32_t amount = lowest + combatRollOf(zone, profile->Credits[1] - lowest + 1);
    // Added in 64 bits so that a large sum stops at UINT32_MAX and does not wrap to a small one.
    corpse.credits =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{corpse.credits} + amount, UINT32_MAX));
  }

  std::vector<NPCLoot> candidates;
  if (profile) candidates = profile->Loot;
  if (const LootTable* table = content.lootTable(npc.npcDefinitionID)) {
    candidates.insert(candidates.end(), table->Drops.begin(), table->Drops.end());
    for (const LootPoolRoll& roll : table->Pools) {
      auto pool = content.LootPools.find(roll.Pool);
      if (pool == content.LootPools.end()) continue;
      auto offered = pool->second.Candidates.find(npc.level);
      if (offered == pool->second.Candidates.end() || offered->second.empty()) continue;
      // The draw is 0 to 99, so a chance of 100 always passes and 0 never does. Pools with nothing
      // for this level were passed over above without using a draw.
      if (combatRollOf(zone, 100) >= roll.Chance) continue;
      const std::vector<std::uint32_t>& templates = offered->second;
      const std::uint32_t pick = templates[combatRollOf(zone, static_cast<std::uint32_t>(templates.size()))];
      const lootQualityRange quality = pool->second.Quality(content, pick, npc.level);
      // The pool's own chance has been drawn already, so the pick enters the list with 100. It
      // still uses one draw in the loop below, like the other candidates.
      candidates.push_back(
          NPCLoot{.Template = pick, .Quality = quality, .Chance = 100, .Evidence = {}, .Inference = {}});
    }
  }

  // Built in a copy, so that a failed id reservation leaves the corpse's item list as it was.
  std::vector<ownedItem> items = corpse.items;
  std::uint32_t running = 0;
  for (const NPCLoot& entry : candidates) {
    if (combatRollOf(zone, 100) >= entry.Chance) continue;
    if (!zone.identities) return fail(error("the world has no item identities"));
    auto id = reserveItems(*zone.identities, zone.nextItem, 1);
    if (!id) return fail(id.error());
    const std::uint32_t slot = freeCorpseSlot(items, running);
    const std::uint32_t quality = corpseRangeDraw(zone, entry.Quality[0], entry.Quality[1]);
    const Item* record = content.item(entry.Template);
    ownedItem item{.ID = *id,
                   .Type = record ? record->Kind() : 0,
                   .Template = record ? record->ID : entry.Template,
                   .Quality = quality,
                   .Slot = slot,
                   .Count = 1,
                   .Ammo = 0};
    items.push_back(item);
    dropped.push_back(item);
    running = slot + 1;
  }
  corpse.items = std::move(items);
  return dropped;
}

void placeCorpse(server& zone, character& npc) {
  const gameContent& content = gameTables(zone);
  auto pose = content.CorpsePoses.find(npc.monsterData);
  if (pose == content.CorpsePoses.end() || !zone.terrain) return;
  auto ground = zone.terrain->find(npc.playfield);
  if (ground == zone.terrain->end()) return;
  const auto [x, y, z, w] = npc.rotation;
  // The rotation matrix of the quaternion, one row per axis. It holds for a unit quaternion; the
  // identity (0, 0, 0, 1) leaves the vertices unturned.
  const float m[3][3] = {
      {1 - 2 * y * y - 2 * z * z, 2 * x * y - 2 * z * w, 2 * x * z + 2 * y * w},
      {2 * x * y + 2 * z * w, 1 - 2 * x * x - 2 * z * z, 2 * y * z - 2 * x * w},
      {2 * x * z - 2 * y * w, 2 * y * z + 2 * x * w, 1 - 2 * x * x - 2 * y * y},
  };
  float lift = 0;
  for (const vec3& v : pose->second.Vertices) {
    vec3 p{};
    for (int r = 0; r < 3; ++r) p[r] = npc.position[r] + (m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2]);
    // The largest need wins, with a gap of 0.01: over ground at 5.00 a vertex at 4.80 asks for
    // 0.21. One at 5.50 asks for -0.49 and changes nothing, since `lift` starts at 0 and so never
    // lowers the corpse.
    if (const auto height = ground->second.elevation(p[0], p[2])) lift = std::max(lift, *height + 0.01f - p[1]);
  }
  npc.position[1] += lift;
}

error saveCorpseExpiry(server& zone, character& npc, wallTime now) {
  if (!npc.corpse) return {};
  auto write = std::make_shared<corpseExpiryWrite>();
  write->removed = corpseItemIDs(zone, *npc.corpse);
  wallTime respawnAt{};
  for (const npcRespawn& r : zone.npcRespawns)
    if (r.npc && r.npc->id == npc.id) respawnAt = r.at;
  write->state = worldState(zone, npc, false, respawnAt);
  // The state was taken while the NPC still had its corpse, so the corpse is cleared here by hand
  // before the write.
  write->state.HasCorpse = false;
  write->state.Corpse = {};
  if (!npc.damageContributors.empty()) write->contributors = npc.damageContributors;
  // The corpse and its items leave memory only after this commit; on an error both are still there
  // for another try.
  if (error err = commitWrite(zone, *write)) return err;

  npc.corpse.reset();
  for (const std::uint32_t id : write->removed) {
    zone.items.erase(id);
    zone.itemPlacements.erase(id);
  }
  if (respawnAt != wallTime{}) {
    rememberNPCOutcome(zone, npc, now, write->state);
  } else if (zone.savedNPCs) {
    zone.savedNPCs->erase(npc.id);
  }
  return {};
}

void advanceCorpseExpiry(server& zone, wallTime now) {
  // The list is emptied first, so corpses that are not finished can be put back while the loop
  // runs over the taken ones.
  std::vector<std::shared_ptr<character>> taken = std::exchange(zone.corpseExpiry, {});
  combatOutbox outbox;
  for (auto& npc : taken) {
    if (!npc || !npc->corpse) continue;
    if (now < npc->corpse->expiresAt) {
      zone.corpseExpiry.push_back(std::move(npc));
      continue;
    }
    if (error err = saveCorpseExpiry(zone, *npc, now)) {
      logf("Corpse expiry: {}", err.message());
      zone.corpseExpiry.push_back(std::move(npc));
      continue;
    }
    const std::uint32_t id = npc->id;
    corpsesChanged(zone, {id}, {}, outbox);
    for (const auto& [clientID, client] : zone.clients) {
      if (!client) continue;
      if (client->npcs.contains(id)) {
        client->npcs.erase(id);
        // The client is told twice under the same id, once for the character identity and once for
        // the corpse identity.
        queuePacket(outbox, client, sharePacket(messagePacket(removalMessage, characterIdentity, id)));
        queuePacket(outbox, client, sharePacket(messagePacket(removalMessage, corpseIdentity, id)));
      }
    }
    removeNPC(zone, id);
    // `npc` still holds the character after its removal from the zone, so its motion and playfield
    // can be read here.
    if (npc->motion) {
      if (auto mobile = zone.mobileNPCs.find(npc->playfield); mobile != zone.mobileNPCs.end())
        std::erase(mobile->second, npc);
    }
  }
  sendCombatUpdates(zone, outbox, "Corpse expiry");
}

}  // namespace qv
