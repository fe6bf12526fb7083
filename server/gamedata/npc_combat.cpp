/*
 * Loads the combat profiles, fills the gaps between authored levels and decides which profile an
 * NPC group gets. loadNPCCombat decodes the table, interpolateNPCProfiles adds the missing levels
 * in place, and checkNPCCombatProfiles then holds anchors and filled levels to the same rules. The
 * first problem either step finds ends the load with an error that names the species and the level
 * or anchor pair. SupportsCombatProfile is the shared rule of admission: the checks use it while
 * loading and npcCombatProfileFor uses it for lookups, so both agree on which groups a profile
 * covers.
 */
#include "gamedata/npc_combat.hpp"

#include "gamedata/loaders.hpp"
#include "task/text.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <unordered_set>

namespace qv {

namespace {

// lo + (hi - lo) * (k - a) / (b - a) in signed 64-bit, truncated toward zero.
std::int64_t interpolate(std::int64_t lo, std::int64_t hi, std::int64_t a, std::int64_t b, std::int64_t k) {
  // Multiplying before dividing keeps the fraction until the end: 10 to 25 over levels 1 to 5
  // gives 10 + 15 * 2 / 4 = 17 at level 3, and 25 down to 10 gives 25 - 7 = 18. The caller must
  // pass b != a.
  return lo + ((hi - lo) * (k - a)) / (b - a);
}

template <typename T>
T interpolateAs(T lo, T hi, std::int64_t a, std::int64_t b, std::int64_t k) {
  // Both ends are widened before the subtraction, so an unsigned field that falls, say from 100 to
  // 40, yields -60 instead of wrapping.
  return T(interpolate(std::int64_t(lo), std::int64_t(hi), a, b, k));
}

// Compares what interpolation copies unchanged from the lower anchor. Loot is compared by length
// alone here; the caller then walks both lists with one index, which needs equal lengths.
bool sameSettings(const NPCCombatProfile& x, const NPCCombatProfile& y) {
  return x.TemplateCodes == y.TemplateCodes && x.Groups == y.Groups && x.Weapon == y.Weapon &&
         x.Initiative == y.Initiative && x.AggDef == y.AggDef && x.RespawnSeconds == y.RespawnSeconds &&
         x.CorpseSeconds == y.CorpseSeconds && x.Credits == y.Credits && x.Loot.size() == y.Loot.size();
}

error sameMembership(const std::map<std::uint32_t, std::int32_t>& x, const std::map<std::uint32_t, std::int32_t>& y,
                     std::uint32_t m, unsigned a, unsigned b) {
  // Equal sizes plus every id of x found in y prove the same set of keys, so the at() calls during
  // interpolation cannot throw.
  if (x.size() != y.size()) return errorf("NPC combat anchors {}/{}..{} change stat membership", m, a, b);
  for (const auto& [id, value] : x) {
    if (!y.contains(id)) return errorf("NPC combat anchors {}/{}..{} omit stat {}", m, a, b, id);
  }
  return {};
}

std::string codeList(const std::vector<std::string>& codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) out += ' ';
    out += codes[i];
  }
  return out + "]";
}

bool isWeapon(const Item* i) { return i != nullptr && i->Kind() == weaponIdentity && i->Quality.has_value(); }

}  // namespace

error interpolateNPCProfiles(npcCombatProfileTable& profiles) {
  for (auto& [m, levels] : profiles) {
    // The levels are listed before anything is inserted, because the loop below adds to the same
    // map. The map's order makes the list ascending.
    std::vector<std::uint16_t> anchors;
    for (const auto& [level, profile] : levels) anchors.push_back(level);
    for (std::size_t i = 1; i < anchors.size(); ++i) {
      unsigned a = anchors[i - 1];
      unsigned b = anchors[i];
      // Neighbouring levels leave nothing to fill and skip the comparison, so levels 10 and 11 may
      // differ in weapon or loot while 10 and 12 may not.
      if (b - a <= 1) continue;
      // Inserting into a std::map does not move its nodes, so these references stay valid through
      // the emplace calls below.
      const NPCCombatProfile& lo = levels.at(std::uint16_t(a));
      const NPCCombatProfile& hi = levels.at(std::uint16_t(b));
      if (!sameSettings(lo, hi)) return errorf("NPC combat anchors {}/{}..{} change noninterpolated settings", m, a, b);
      for (std::size_t j = 0; j < lo.Loot.size(); ++j) {
        const NPCLoot& x = lo.Loot[j];
        const NPCLoot& y = hi.Loot[j];
        if (x.Template != y.Template || x.Chance != y.Chance || x.Evidence != y.Evidence ||
            x.Inference != y.Inference) {
          return errorf("NPC combat anchors {}/{}..{} change loot identity, chance or evidence", m, a, b);
        }
      }
      if (error e = sameMembership(lo.Skills, hi.Skills, m, a, b)) return e;
      if (error e = sameMembership(lo.Modifiers, hi.Modifiers, m, a, b)) return e;
      for (unsigned k = a + 1; k < b; ++k) {
        NPCCombatProfile p = lo;
        p.Health = interpolateAs(lo.Health, hi.Health, a, b, k);
        p.Experience = interpolateAs(lo.Experience, hi.Experience, a, b, k);
        for (auto& [id, value] : p.Skills) value = interpolateAs(lo.Skills.at(id), hi.Skills.at(id), a, b, k);
        for (auto& [id, value] : p.Modifiers) {
          value = interpolateAs(lo.Modifiers.at(id), hi.Modifiers.at(id), a, b, k);
        }
        for (std::size_t j = 0; j < p.Loot.size(); ++j) {
          for (std::size_t q = 0; q < 2; ++q) {
            p.Loot[j].Quality[q] = interpolateAs(lo.Loot[j].Quality[q], hi.Loot[j].Quality[q], a, b, k);
          }
        }
        levels.emplace(std::uint16_t(k), std::move(p));
      }
    }
  }
  return {};
}

bool SupportsCombatProfile(const NPCGroup& group, std::uint32_t monsterData, const NPCCombatProfile* profile) {
  if (profile == nullptr || monsterData != group.MonsterData) return false;
  if (!profile->Groups.empty() &&
      std::find(profile->Groups.begin(), profile->Groups.end(), group.ID) == profile->Groups.end()) {
    return false;
  }
  if (!profile->TemplateCodes.empty()) {
    bool listed = std::find(profile->TemplateCodes.begin(), profile->TemplateCodes.end(), group.TemplateCode) !=
                  profile->TemplateCodes.end();
    // Listed template codes widen admission to best_effort appearances; without codes,
    // inferred_species alone is accepted.
    return listed && (group.AppearanceStatus == "inferred_species" || group.AppearanceStatus == "best_effort");
  }
  return group.AppearanceStatus == "inferred_species";
}

const NPCCombatProfile* npcCombatProfileFor(const npcCombatProfileTable& profiles, const NPCGroup& group,
                                            std::uint16_t level) {
  auto species = profiles.find(group.MonsterData);
  if (species == profiles.end()) return nullptr;
  auto p = species->second.find(level);
  if (p == species->second.end()) return nullptr;
  // The pointer refers into the table, so it lives no longer than that entry.
  return SupportsCombatProfile(group, group.MonsterData, &p->second) ? &p->second : nullptr;
}

error checkNPCCombatProfiles(const gameContent& c, const npcCombatProfileTable& profiles) {
  // The groups of each species, so that a profile's population check walks
  // only its own species.
  std::unordered_map<std::uint32_t, std::vector<const NPCGroup*>> bySpecies;
  for (const auto& [id, group] : c.NPCGroups) bySpecies[group->MonsterData].push_back(group);

  for (const auto& [m, levels] : profiles) {
    // A species without groups gets an empty list here, which fails the population check below
    // when codes are listed.
    const auto& speciesGroups = bySpecies[m];
    for (const auto& [level, p] : levels) {
      for (const auto& [id, value] : p.Skills) {
        if (!c.IPTraining.Weights.contains(id) || value < 0 || value > 65535) {
          return errorf("NPC combat profile {}/{} has invalid raw skill {}", m, level, id);
        }
      }
      for (const auto& [id, value] : p.Modifiers) {
        bool ok = id == 276 || id == 277 || (id >= 90 && id <= 97 && value >= 0);
        if (!ok) return errorf("NPC combat profile {}/{} has unsupported modifier {}", m, level, id);
      }
      for (std::size_t i = 0; i < p.Groups.size(); ++i) {
        const std::string& id = p.Groups[i];
        auto g = c.NPCGroups.find(id);
        // The id must not occur in the part of the list before i, so the second copy of a
        // duplicate is the one rejected.
        bool ok = g != c.NPCGroups.end() && std::find(p.Groups.begin(), p.Groups.begin() + std::ptrdiff_t(i), id) ==
                                                p.Groups.begin() + std::ptrdiff_t(i);
        // !ok comes first because g may be the end iterator.
        if (!ok || !SupportsCombatProfile(*g->second, m, &p)) {
          return errorf("NPC combat profile {}/{} has invalid group {}", m, level, quote(id));
        }
      }
      if (!p.TemplateCodes.empty()) {
        for (std::size_t i = 0; i < p.TemplateCodes.size(); ++i) {
          const std::string& code = p.TemplateCodes[i];
          if (code.empty() || std::find(p.TemplateCodes.begin(), p.TemplateCodes.begin() + std::ptrdiff_t(i), code) !=
                                  p.TemplateCodes.begin() + std::ptrdiff_t(i)) {
            return errorf("NPC combat profile {}/{} has an empty or duplicate template code", m, level);
          }
        }
        // Needs a group whose level range includes this very level. With anchors 10 and 20 but
        // groups covering 10-12 and 18-20, the filled level 13 fails.
        bool admitted = std::any_of(speciesGroups.begin(), speciesGroups.end(), [&](const NPCGroup* g) {
          return SupportsCombatProfile(*g, m, &p) && level >= g->Levels[0] && level <= g->Levels[1];
        });
        if (!admitted) {
          return errorf("NPC combat profile {}/{} has no admitted population for {}", m, level,
                        codeList(p.TemplateCodes));
        }
      }
      const Item* low = c.item(p.Weapon[0]);
      const Item* high = c.item(p.Weapon[1]);
      // isWeapon stands before the quality comparisons because they dereference Quality. Weapons
      // of quality 10 and 20 admit levels 10 to 20.
      bool ok = c.monster(m) != nullptr && level != 0 && p.Health != 0 && isWeapon(low) && isWeapon(high) &&
                *low->Quality <= level && *high->Quality >= level && p.AggDef >= -100 && p.AggDef <= 100;
      if (!ok) return errorf("NPC combat profile {}/{} has invalid health, weapon or AggDef", m, level);
      if (p.Credits[1] < p.Credits[0] || p.Credits[1] > 100000) {
        return errorf("NPC combat profile {}/{} has invalid corpse cash", m, level);
      }
      for (const auto& loot : p.Loot) {
        bool lootOK = loot.Chance <= 100 && loot.Quality[0] <= loot.Quality[1] &&
                      (!loot.Evidence.empty() || !loot.Inference.empty()) &&
                      c.ItemQualitySupported(loot.Template, loot.Quality[0]) &&
                      c.ItemQualitySupported(loot.Template, loot.Quality[1]);
        if (!lootOK) return errorf("NPC combat profile {}/{} has invalid loot {}", m, level, loot.Template);
      }
    }
  }
  return {};
}

error loadNPCCombat(const embeddedFS& files, const gameContent& c, npcCombatProfileTable& out) {
  if (error e = loadYAML(files, "npc_combat.yaml", out)) return e;
  // Interpolation must come before the checks, or the filled levels would go unchecked.
  if (error e = interpolateNPCProfiles(out)) return e;
  return checkNPCCombatProfiles(c, out);
}

}  // namespace qv
