/*
 * Checks the combat profiles that give a species its health, skills, weapon and loot at each
 * level. The YAML names only some levels, called anchors, and loading fills the levels between
 * them by interpolation, then validates the result, including the filled levels. At lookup time a
 * profile is returned only if the group's species, template code, appearance status and group id
 * fit it. The fixture's groups and weapon qualities decide which levels are valid, so they must be
 * changed together with the expected messages.
 */
#include "gamedata/npc_combat.hpp"

#include "gamedata/npc_fixture.hpp"
#include "gamedata/yaml_decode.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Supplies weapons, loot items, species and populations with deliberately narrow ranges. The two
// admitted guard groups cover levels 10 to 12 and 11 to 14 under different template codes, so a
// level can be valid for one code and not for the other.
npcfixture::content combatFixture() {
  npcfixture::content f;
  f.item(300700, 1, 51018);  // weapon family 1..300
  f.item(300701, 300, 51018);
  f.family(300700, 300701);
  // This and the next weapon belong to no family. Used as a pair, their qualities 5 and 9 set the
  // lowest and highest profile level they can serve.
  f.item(300702, 5, 51018);
  f.item(300703, 9, 51018);
  f.item(300704, 5, 51005);  // not a weapon
  f.item(300705, std::nullopt, 51018);
  f.item(300021, 1);         // quality 1 only
  f.item(300003, 1, 51022);  // family 1..200
  f.item(300004, 200, 51022);
  f.family(300003, 300004);
  f.monster(31001, true);
  f.monster(26076, true);
  f.monster(26135, true);
  // Only the keys matter here: a skill counts as a raw skill when it has an entry in this table,
  // so 101 is rejected later because it is absent.
  for (std::uint32_t skill : {100u, 153u, 154u, 155u}) f.c->IPTraining.Weights[skill] = {};
  f.group("g/stalker", 31001, 1, 10);
  f.group("g/guard", 26076, 10, 12, "best_effort", "OTGD");
  f.group("g/guard2", 26076, 11, 14, "inferred_species", "NEGD");
  // Same species, code and levels as g/guard; only the appearance status differs, so a refusal can
  // be traced to the status alone.
  f.group("g/static", 26076, 10, 12, "static_mesh", "OTGD");
  f.group("g/brigand", 26135, 5, 9);
  return f;
}

// Runs the whole load, interpolation followed by the checks, against populations and items already
// in f.
error loadCombat(const npcfixture::content& f, const std::string& yaml, npcCombatProfileTable& out) {
  return loadNPCCombat(embeddedFS::fromFiles({{"npc_combat.yaml", yaml}}), *f.c, out);
}

// A profile of species 31001 at one level; `extra` adds or replaces keys.
std::string stalkerAt(int level, const std::string& extra = "", int health = 30) {
  return "  " + std::to_string(level) + ": {health: " + std::to_string(health) +
         ", weapon: [300700, 300701], credits: [1, 20]" + (extra.empty() ? "" : ", " + extra) + "}\n";
}

TEST(NPCCombatTest, Interpolation) {
  auto f = combatFixture();
  npcCombatProfileTable out;
  // Four anchors give three stretches: 1 to 4, where everything changes, 4 to 8, where only health
  // rises, and 8 to 11, where health falls. Skills are listed in a different order at the first
  // anchor to show that they are matched by key and not by position.
  std::string yaml =
      "31001:\n"
      "  1: {health: 20, experience: 100, skills: {100: 10, 155: 5}, modifiers: {276: -5, 90: 0}, weapon: [300700, "
      "300701],"
      " loot: [{template: 300003, quality: [1, 1], chance: 20, evidence: e}]}\n"
      "  4: {health: 50, experience: 50, skills: {155: 40, 100: 60}, modifiers: {276: 5, 90: 3}, weapon: [300700, "
      "300701],"
      " loot: [{template: 300003, quality: [1, 4], chance: 20, evidence: e}]}\n"
      "  8: {health: 100, experience: 50, skills: {155: 40, 100: 60}, modifiers: {276: 5, 90: 3}, weapon: [300700, "
      "300701],"
      " loot: [{template: 300003, quality: [1, 4], chance: 20, evidence: e}]}\n"
      "  11: {health: 50, experience: 50, skills: {155: 40, 100: 60}, modifiers: {276: 5, 90: 3}, weapon: [300700, "
      "300701],"
      " loot: [{template: 300003, quality: [1, 4], chance: 20, evidence: e}]}\n";
  ASSERT_EQ(loadCombat(f, yaml, out).message(), "");
  const auto& levels = out.at(31001);
  // Four anchors plus seven filled levels. Nothing is added below the first anchor or above the
  // last.
  ASSERT_EQ(levels.size(), 11u);
  struct row {
    std::uint16_t level;
    std::uint32_t health;
    std::uint32_t experience;
    std::int32_t skill100;
    std::int32_t mod276;
    std::uint32_t lootHigh;
  };
  // Each number is the lower anchor plus the difference times the steps taken, divided by the gap,
  // with the fraction dropped toward zero. Health at level 5 is 50 + 50 * 1 / 4 = 62. Falling
  // values lose the fraction the same way: at level 9 it is 100 - 50 / 3 = 100 - 16 = 84, where
  // rounding down would give 83. The modifier crosses zero as -5 + 10 / 3 = -2 and then -5 + 20 /
  // 3 = 1.
  std::vector<row> rows = {
      {1, 20, 100, 10, -5, 1}, {2, 30, 84, 26, -2, 2}, {3, 40, 67, 43, 1, 3},  {4, 50, 50, 60, 5, 4},
      {5, 62, 50, 60, 5, 4},   {7, 87, 50, 60, 5, 4},  {8, 100, 50, 60, 5, 4}, {9, 84, 50, 60, 5, 4},
      {10, 67, 50, 60, 5, 4},  {11, 50, 50, 60, 5, 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.level);
    const NPCCombatProfile& p = levels.at(r.level);
    EXPECT_EQ(p.Health, r.health);
    EXPECT_EQ(p.Experience, r.experience);
    EXPECT_EQ(p.Skills.at(100), r.skill100);
    EXPECT_EQ(p.Modifiers.at(276), r.mod276);
    ASSERT_EQ(p.Loot.size(), 1u);
    // Loot quality is interpolated at both ends; the low end stays at 1 because both anchors have
    // 1.
    EXPECT_EQ(p.Loot[0].Quality, (std::array<std::uint32_t, 2>{1, r.lootHigh}));
    EXPECT_EQ(p.Loot[0].Chance, 20u);
    EXPECT_EQ(p.Weapon, (std::array<std::uint32_t, 2>{300700, 300701}));
  }
  // Interpolated levels are copies of the lower anchor apart from the
  // interpolated numbers.
  EXPECT_EQ(levels.at(2).Modifiers.at(90), 1);
  EXPECT_EQ(levels.at(2).Skills.at(155), 16);  // 5 + 35 / 3
}

TEST(NPCCombatTest, AdjacentAnchorsAreNeverCompared) {
  auto f = combatFixture();
  npcCombatProfileTable out;
  // Levels 1 and 2 differ in skills, loot and credits, which would be errors across a gap. With no
  // level between them there is nothing to fill, so the anchors may disagree freely.
  std::string yaml =
      "31001:\n" +
      stalkerAt(1, "skills: {100: 1}, loot: [{template: 300021, quality: [1, 1], chance: 5, evidence: e}]") +
      "  2: {health: 30, weapon: [300700, 300701], credits: [5, 9], skills: {155: 3}}\n";
  ASSERT_EQ(loadCombat(f, yaml, out).message(), "");
  EXPECT_EQ(out.at(31001).size(), 2u);
}

TEST(NPCCombatTest, AnchorDisagreements) {
  const std::string base = "health: 30";
  // Writes one anchor and adds the usual weapon unless the extra keys bring their own, so that the
  // mapping does not hold the key twice.
  auto at = [&](int level, const std::string& extra) {
    bool ownWeapon = extra.find("weapon") != std::string::npos;
    return "  " + std::to_string(level) + ": {" + base + (ownWeapon ? "" : ", weapon: [300700, 300701]") +
           (extra.empty() ? "" : ", " + extra) + "}\n";
  };
  const std::string loot = "loot: [{template: 300003, quality: [1, 1], chance: 20, evidence: e}]";
  struct row {
    std::string lo, hi;
    std::string want;
  };
  const std::string changed = "NPC combat anchors 31001/1..3 change noninterpolated settings";
  // The anchors are levels 1 and 3, the smallest gap that needs filling and therefore triggers the
  // comparison. Settings that cannot be interpolated must be equal, including the order of
  // template codes, while loot quality may differ. For skills and modifiers, a different number of
  // entries reports changed membership. With equal numbers, the message names a stat of the lower
  // anchor that the upper one lacks: {100, 153} against {100, 154} names 153.
  std::vector<row> rows = {
      {"", "", ""},
      {"", "initiative: 1", changed},
      {"", "agg_def: 1", changed},
      {"", "respawn_seconds: 1", changed},
      {"", "corpse_seconds: 1", changed},
      {"credits: [1, 20]", "credits: [1, 21]", changed},
      {"", "weapon: [300700, 300700]", changed},
      {"groups: [g/stalker]", "", changed},
      {"template_codes: [A, B]", "template_codes: [B, A]", changed},
      {loot, "", changed},
      {loot, "loot: [{template: 300003, quality: [1, 1], chance: 21, evidence: e}]",
       "NPC combat anchors 31001/1..3 change loot identity, chance or evidence"},
      {loot, "loot: [{template: 300004, quality: [1, 1], chance: 20, evidence: e}]",
       "NPC combat anchors 31001/1..3 change loot identity, chance or evidence"},
      {loot, "loot: [{template: 300003, quality: [1, 1], chance: 20, evidence: f}]",
       "NPC combat anchors 31001/1..3 change loot identity, chance or evidence"},
      {loot, "loot: [{template: 300003, quality: [1, 1], chance: 20, evidence: e, inference: i}]",
       "NPC combat anchors 31001/1..3 change loot identity, chance or evidence"},
      {loot, "loot: [{template: 300003, quality: [1, 3], chance: 20, evidence: e}]", ""},
      {"skills: {100: 1, 153: 1}", "skills: {100: 1, 154: 1}", "NPC combat anchors 31001/1..3 omit stat 153"},
      {"skills: {100: 1}", "skills: {100: 1, 153: 1}", "NPC combat anchors 31001/1..3 change stat membership"},
      {"modifiers: {90: 1}", "modifiers: {91: 1}", "NPC combat anchors 31001/1..3 omit stat 90"},
      {"modifiers: {90: 1}", "modifiers: {}", "NPC combat anchors 31001/1..3 change stat membership"},
      // Skills are compared before modifiers.
      {"skills: {100: 1}, modifiers: {90: 1}", "skills: {153: 1}, modifiers: {}",
       "NPC combat anchors 31001/1..3 omit stat 100"},
  };
  for (const auto& r : rows) {
    npcCombatProfileTable profiles;
    std::string yaml = "31001:\n" + at(1, r.lo) + at(3, r.hi);
    // Decoding and interpolating directly leaves out the later checks, so rows can use codes such
    // as A and B that no population has.
    ASSERT_TRUE(decodeYAML(yaml, profiles).ok()) << yaml;
    EXPECT_EQ(interpolateNPCProfiles(profiles).message(), r.want) << yaml;
  }
  // One loot entry more on one side.
  npcCombatProfileTable profiles;
  ASSERT_TRUE(decodeYAML("31001:\n" + at(1, loot) +
                             at(3,
                                "loot: [{template: 300003, quality: [1, 1], chance: 20, evidence: e}, "
                                "{template: 300021, quality: [1, 1], chance: 5, evidence: e}]"),
                         profiles)
                  .ok());
  // A different number of loot entries is reported as a changed setting; the message about loot
  // identity is for lists of equal length.
  EXPECT_EQ(interpolateNPCProfiles(profiles).message(), changed);
}

// Species must match first, then group and appearance. A profile without codes accepts only the
// status inferred_species. One with codes also accepts best_effort, but needs the group's own code
// in its list. Static meshes and placeholders are refused either way.
TEST(NPCCombatTest, SupportsCombatProfile) {
  NPCCombatProfile any;
  NPCCombatProfile coded;
  coded.TemplateCodes = {"OTGD", "NEGD"};
  NPCCombatProfile limited;
  limited.Groups = {"g/a"};
  // Copying the coded profile and adding a group limit shows that both conditions must hold: a
  // listed code does not help a group that is not named.
  NPCCombatProfile limitedCoded = coded;
  limitedCoded.Groups = {"g/a"};
  struct row {
    const char* name;
    std::string id, code, status;
    // The species the profile is looked up under. The group's own species is fixed at 1 below, so
    // 2 stands for a mismatch.
    std::uint32_t monsterData;
    const NPCCombatProfile* profile;
    bool want;
  };
  std::vector<row> rows = {
      {"no profile", "g/a", "", "inferred_species", 1, nullptr, false},
      {"other species", "g/a", "", "inferred_species", 2, &any, false},
      {"no codes, inferred", "g/a", "", "inferred_species", 1, &any, true},
      {"no codes, best effort", "g/a", "OTGD", "best_effort", 1, &any, false},
      {"no codes, placeholder", "g/a", "", "placeholder_creature", 1, &any, false},
      {"no codes, static mesh", "g/a", "", "static_mesh", 1, &any, false},
      {"codes, listed, best effort", "g/a", "OTGD", "best_effort", 1, &coded, true},
      {"codes, listed, inferred", "g/a", "NEGD", "inferred_species", 1, &coded, true},
      {"codes, listed, static mesh", "g/a", "OTGD", "static_mesh", 1, &coded, false},
      {"codes, listed, placeholder", "g/a", "OTGD", "placeholder_human", 1, &coded, false},
      {"codes, not listed", "g/a", "CLGD", "best_effort", 1, &coded, false},
      {"groups, listed", "g/a", "", "inferred_species", 1, &limited, true},
      {"groups, not listed", "g/b", "", "inferred_species", 1, &limited, false},
      {"groups, listed, wrong status", "g/a", "", "best_effort", 1, &limited, false},
      {"groups and codes", "g/a", "OTGD", "best_effort", 1, &limitedCoded, true},
      {"groups and codes, other group", "g/b", "OTGD", "best_effort", 1, &limitedCoded, false},
  };
  for (const auto& r : rows) {
    NPCGroup g;
    g.ID = r.id;
    g.TemplateCode = r.code;
    g.AppearanceStatus = r.status;
    g.MonsterData = 1;
    EXPECT_EQ(SupportsCombatProfile(g, r.monsterData, r.profile), r.want) << r.name;
  }
}

TEST(NPCCombatTest, ProfileFor) {
  auto f = combatFixture();
  npcCombatProfileTable out;
  // Only levels 1 and 10 are written for 31001, so the lookup at level 5 below must find a filled
  // level. The guard profile likewise gets level 11 from anchors 10 and 12.
  std::string yaml = "31001:\n" + stalkerAt(1) + stalkerAt(10) +
                     "26076:\n  10: {template_codes: [OTGD], health: 5, weapon: [300700, 300701]}\n"
                     "  12: {template_codes: [OTGD], health: 5, weapon: [300700, 300701]}\n";
  ASSERT_EQ(loadCombat(f, yaml, out).message(), "");
  const NPCGroup& stalker = *f.c->NPCGroups.at("g/stalker");
  // The returned pointer refers to the entry inside the table, so it must not be used after the
  // table is gone.
  EXPECT_EQ(npcCombatProfileFor(out, stalker, 5), &out.at(31001).at(5));
  // Levels past the last anchor have no profile; the nearest one is not used instead.
  EXPECT_EQ(npcCombatProfileFor(out, stalker, 11), nullptr);
  EXPECT_EQ(npcCombatProfileFor(out, *f.c->NPCGroups.at("g/guard"), 11), &out.at(26076).at(11));
  EXPECT_EQ(npcCombatProfileFor(out, *f.c->NPCGroups.at("g/guard2"), 11), nullptr);  // code not admitted
  EXPECT_EQ(npcCombatProfileFor(out, *f.c->NPCGroups.at("g/static"), 11), nullptr);
  EXPECT_EQ(npcCombatProfileFor(out, *f.c->NPCGroups.at("g/brigand"), 5), nullptr);  // no profile
}

TEST(NPCCombatTest, Checks) {
  const std::string weapon = "weapon: [300700, 300701]";
  // Health is always written here, so the row that needs health 0 spells out its own YAML.
  auto one = [&](const std::string& species, int level, const std::string& keys) {
    return species + ":\n  " + std::to_string(level) + ": {health: 30, " + keys + "}\n";
  };
  struct row {
    std::string yaml;
    // Empty means accepted. A "gamedata " text marks a decoding failure, where only the start is
    // compared.
    std::string want;
  };
  // The weapon pair 300702 and 300703 has qualities 5 and 9, so levels 5 and 9 pass while 4 and 10
  // fail. Code OTGD is admitted only at 10 to 12; adding NEGD extends that to 14. With anchors 10
  // and 14 and OTGD alone, the filled levels 11 and 12 pass and 13 is the first reported.
  // Modifiers 276 and 277 may be negative, but 90 may not, and 89 and 98 are refused. A skill of
  // 65536 decodes and then fails its check, whereas 2147483648 does not fit a signed 32-bit number
  // and fails in decoding.
  std::vector<row> rows = {
      {one("31001", 5, weapon), ""},
      // 1: raw skills
      {one("31001", 5, weapon + ", skills: {100: 0, 155: 65535}"), ""},
      {one("31001", 5, weapon + ", skills: {101: 5}"), "NPC combat profile 31001/5 has invalid raw skill 101"},
      {one("31001", 5, weapon + ", skills: {100: 65536}"), "NPC combat profile 31001/5 has invalid raw skill 100"},
      {one("31001", 5, weapon + ", skills: {100: -1}"), "NPC combat profile 31001/5 has invalid raw skill 100"},
      // 2: modifiers
      {one("31001", 5, weapon + ", modifiers: {276: -5, 277: -100, 90: 0, 97: 3}"), ""},
      {one("31001", 5, weapon + ", modifiers: {90: -5}"), "NPC combat profile 31001/5 has unsupported modifier 90"},
      {one("31001", 5, weapon + ", modifiers: {98: 1}"), "NPC combat profile 31001/5 has unsupported modifier 98"},
      {one("31001", 5, weapon + ", modifiers: {89: 1}"), "NPC combat profile 31001/5 has unsupported modifier 89"},
      // 3: groups
      {one("31001", 5, weapon + ", groups: [g/stalker]"), ""},
      {one("31001", 5, weapon + ", groups: [g/nobody]"), "NPC combat profile 31001/5 has invalid group \"g/nobody\""},
      {one("31001", 5, weapon + ", groups: [g/stalker, g/stalker]"),
       "NPC combat profile 31001/5 has invalid group \"g/stalker\""},
      {one("31001", 5, weapon + ", groups: [g/brigand]"), "NPC combat profile 31001/5 has invalid group \"g/brigand\""},
      {one("26076", 10, weapon + ", groups: [g/guard]"), "NPC combat profile 26076/10 has invalid group \"g/guard\""},
      {one("26076", 10, weapon + ", groups: [g/guard], template_codes: [OTGD]"), ""},
      // 4: template codes
      {one("26076", 12, weapon + ", template_codes: [OTGD]"), ""},
      {one("26076", 13, weapon + ", template_codes: [OTGD]"),
       "NPC combat profile 26076/13 has no admitted population for [OTGD]"},
      {one("26076", 9, weapon + ", template_codes: [OTGD, CLGD]"),
       "NPC combat profile 26076/9 has no admitted population for [OTGD CLGD]"},
      {one("26076", 14, weapon + ", template_codes: [OTGD, NEGD]"), ""},
      {one("26076", 10, weapon + ", template_codes: [OTGD, \"\"]"),
       "NPC combat profile 26076/10 has an empty or duplicate template code"},
      {one("26076", 10, weapon + ", template_codes: [OTGD, OTGD]"),
       "NPC combat profile 26076/10 has an empty or duplicate template code"},
      // A static-mesh group never admits a profile, whatever its code.
      {one("26076", 10, weapon + ", template_codes: [OTGD], groups: [g/static]"),
       "NPC combat profile 26076/10 has invalid group \"g/static\""},
      // Codes and a supporting group covering every level between the anchors.
      {"26076:\n  10: {health: 5, template_codes: [OTGD], " + weapon + "}\n  14: {health: 9, template_codes: [OTGD], " +
           weapon + "}\n",
       "NPC combat profile 26076/13 has no admitted population for [OTGD]"},
      // 5: species, level, health, weapons, AggDef
      {one("31999", 5, weapon), "NPC combat profile 31999/5 has invalid health, weapon or AggDef"},
      {one("31001", 0, weapon), "NPC combat profile 31001/0 has invalid health, weapon or AggDef"},
      {"31001:\n  5: {health: 0, " + weapon + "}\n", "NPC combat profile 31001/5 has invalid health, weapon or AggDef"},
      {one("31001", 5, "weapon: [300702, 300703]"), ""},
      {one("31001", 9, "weapon: [300702, 300703]"), ""},
      {one("31001", 4, "weapon: [300702, 300703]"), "NPC combat profile 31001/4 has invalid health, weapon or AggDef"},
      {one("31001", 10, "weapon: [300702, 300703]"),
       "NPC combat profile 31001/10 has invalid health, weapon or AggDef"},
      {one("31001", 5, "weapon: [300704, 300701]"), "NPC combat profile 31001/5 has invalid health, weapon or AggDef"},
      {one("31001", 5, "weapon: [300700, 300705]"), "NPC combat profile 31001/5 has invalid health, weapon or AggDef"},
      {one("31001", 5, "weapon: [300700, 999]"), "NPC combat profile 31001/5 has invalid health, weapon or AggDef"},
      {one("31001", 5, weapon + ", agg_def: -100"), ""},
      {one("31001", 5, weapon + ", agg_def: 101"), "NPC combat profile 31001/5 has invalid health, weapon or AggDef"},
      {one("31001", 5, weapon + ", agg_def: -101"), "NPC combat profile 31001/5 has invalid health, weapon or AggDef"},
      // 6: corpse cash
      {one("31001", 5, weapon + ", credits: [7, 7]"), ""},
      {one("31001", 5, weapon + ", credits: [0, 100000]"), ""},
      {one("31001", 5, weapon + ", credits: [8, 7]"), "NPC combat profile 31001/5 has invalid corpse cash"},
      {one("31001", 5, weapon + ", credits: [0, 100001]"), "NPC combat profile 31001/5 has invalid corpse cash"},
      // 7: loot (chance 0 is allowed here)
      {one("31001", 5, weapon + ", loot: [{template: 300003, quality: [2, 200], chance: 0, inference: i}]"), ""},
      {one("31001", 5, weapon + ", loot: [{template: 300003, quality: [2, 2], chance: 101, evidence: e}]"),
       "NPC combat profile 31001/5 has invalid loot 300003"},
      {one("31001", 5, weapon + ", loot: [{template: 300003, quality: [3, 2], chance: 1, evidence: e}]"),
       "NPC combat profile 31001/5 has invalid loot 300003"},
      {one("31001", 5, weapon + ", loot: [{template: 300003, quality: [2, 2], chance: 1}]"),
       "NPC combat profile 31001/5 has invalid loot 300003"},
      {one("31001", 5, weapon + ", loot: [{template: 300021, quality: [1, 2], chance: 1, evidence: e}]"),
       "NPC combat profile 31001/5 has invalid loot 300021"},
      // Interpolated levels are checked too: the item has quality 1 only, so
      // level 2's [1, 2] fails before anchor 5 is reached.
      {"31001:\n  1: {health: 5, " + weapon +
           ", loot: [{template: 300021, quality: [1, 1], chance: 5, evidence: e}]}\n"
           "  5: {health: 5, " +
           weapon + ", loot: [{template: 300021, quality: [1, 5], chance: 5, evidence: e}]}\n",
       "NPC combat profile 31001/2 has invalid loot 300021"},
      // decoding
      {one("31001", 5, weapon + ", armour: 3"), "gamedata npc_combat.yaml: "},
      {"31001:\n  70000: {health: 5}\n", "gamedata npc_combat.yaml: "},
      {one("31001", 5, weapon + ", skills: {100: 2147483648}"), "gamedata npc_combat.yaml: "},
  };
  for (const auto& r : rows) {
    // Fixture and output are rebuilt for each row, so profiles from an earlier row cannot affect
    // the result.
    auto f = combatFixture();
    npcCombatProfileTable out;
    std::string got = loadCombat(f, r.yaml, out).message();
    if (r.want.starts_with("gamedata ")) {
      EXPECT_TRUE(got.starts_with(r.want)) << got << "\n" << r.yaml;
    } else {
      EXPECT_EQ(got, r.want) << r.yaml;
    }
  }
}

}  // namespace
}  // namespace qv
