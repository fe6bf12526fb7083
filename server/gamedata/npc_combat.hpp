#pragma once
// NPC combat profiles: an NPC's fighting numbers per species and level.
// Authors write some levels (anchors); the loader fills every level between
// two anchors by linear interpolation and checks every profile. Whether a
// profile applies to an NPC group is decided by SupportsCombatProfile.
#include "assets/embedded_fs.hpp"
#include "gamedata/loot.hpp"
#include "gamedata/types.hpp"
#include "task/error.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv {

struct gameContent;

struct NPCCombatProfile {
  std::vector<std::string> TemplateCodes;  // admitted template codes; empty for any
  std::vector<std::string> Groups;         // the NPC groups it is limited to; empty for no limit
  std::uint32_t Health = 0;
  std::uint32_t Experience = 0;
  std::map<std::uint32_t, std::int32_t> Skills;     // trainable skill id to raw value
  std::map<std::uint32_t, std::int32_t> Modifiers;  // stat id to value
  std::array<std::uint32_t, 2> Weapon{};            // low and high weapon templates
  std::int32_t Initiative = 0;
  std::int32_t AggDef = 0;
  std::uint32_t RespawnSeconds = 0;
  std::uint32_t CorpseSeconds = 0;
  std::array<std::uint32_t, 2> Credits{};  // minimum and maximum corpse cash
  std::vector<NPCLoot> Loot;
};
template <typename V>
void describe(V& v, NPCCombatProfile& r) {
  v("template_codes", r.TemplateCodes)("groups", r.Groups)("health", r.Health)("experience", r.Experience)(
      "skills", r.Skills)("modifiers", r.Modifiers)("weapon", r.Weapon)("initiative", r.Initiative)(
      "agg_def", r.AggDef)("respawn_seconds", r.RespawnSeconds)("corpse_seconds", r.CorpseSeconds)(
      "credits", r.Credits)("loot", r.Loot);
}

// monster_data to level to profile; after loading every level between two
// anchors is filled in.
using npcCombatProfileTable = std::map<std::uint32_t, std::map<std::uint16_t, NPCCombatProfile>>;

// Fills the levels between consecutive anchors of every species in place;
// the first disagreement between two anchors is returned.
error interpolateNPCProfiles(npcCombatProfileTable& profiles);

// Whether `profile` (of species `monsterData`) applies to the NPCs of `group`.
bool SupportsCombatProfile(const NPCGroup& group, std::uint32_t monsterData, const NPCCombatProfile* profile);

// The profile that the NPCs of `group` use at `level`, or null.
const NPCCombatProfile* npcCombatProfileFor(const npcCombatProfileTable& profiles, const NPCGroup& group,
                                            std::uint16_t level);

// The checks of every profile, anchors and interpolated levels alike, against
// the tables of `c`.
error checkNPCCombatProfiles(const gameContent& c, const npcCombatProfileTable& profiles);

// Decodes npc_combat.yaml into `out`, interpolates and checks (load step 27).
error loadNPCCombat(const embeddedFS& files, const gameContent& c, npcCombatProfileTable& out);

}  // namespace qv
