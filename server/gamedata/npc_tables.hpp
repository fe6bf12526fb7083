#pragma once
// The NPC tables of the game content that NPC population, corpse, respawn and
// catalog code read: worn outfits by group, loot tables and pools, and combat
// profiles. The content's table set (gameContent) carries them.
#include "gamedata/loot.hpp"
#include "gamedata/npc_combat.hpp"
#include "gamedata/npc_outfits.hpp"

namespace qv {

struct npcContentTables : lootContent {
  // The built-in rows from the start; the zone files add rows as they load.
  npcOutfitTable NPCOutfits = builtInNPCOutfits();
  npcCombatProfileTable NPCCombatProfiles;
};

}  // namespace qv
