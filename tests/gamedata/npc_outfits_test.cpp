/*
 * Checks the built-in outfit tables and applyNPCOutfit, which gives an NPC group either a row in
 * an outfit table or a helmet look written into its Visual. Small builders make species, visuals
 * and groups in memory; each case then starts from its own outfit table, and both the row and the
 * visual are compared afterwards. Precedence is the main subject: an authored visual or a
 * non-empty existing row keeps the template code from having any effect.
 */
#include "gamedata/npc_outfits.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qv {
namespace {

using meshRow = std::array<std::uint32_t, 4>;

Monster monster(std::uint32_t id, std::map<std::uint32_t, std::uint32_t> stats) {
  Monster m;
  m.MonsterData = id;
  m.Stats = std::move(stats);
  return m;
}

NPCVisual visual(std::uint32_t head, std::vector<statPair> textures, std::vector<meshRow> meshes) {
  NPCVisual v;
  v.Head = head;
  v.Textures = std::move(textures);
  v.Meshes = std::move(meshes);
  return v;
}

NPCGroup group(std::string id, std::string code, std::uint32_t monsterData) {
  NPCGroup g;
  g.ID = std::move(id);
  g.TemplateCode = std::move(code);
  g.MonsterData = monsterData;
  return g;
}

const std::vector<statPair> helmetTextures = {{0, 15806}, {1, 15809}, {2, 15807}, {3, 15808}, {4, 15805}};

TEST(NPCOutfitsTest, BuiltInTables) {
  const auto& rows = builtInNPCOutfits();
  EXPECT_EQ(rows.size(), 27u);
  // Comparing data pointers proves that the row refers to the very storage npcOutfitA returns; an
  // equal list held elsewhere would fail.
  EXPECT_EQ(rows.at("710/district/0/fixed/8").data(), npcOutfitA().data());
  EXPECT_EQ(rows.at("954/district/2/fixed/0").data(), npcOutfitD().data());
  EXPECT_EQ(rows.at("4604/district/0/fixed/19").data(), npcOutfitB().data());
  EXPECT_EQ(rows.at("954/district/4/group/3/spread_authored_point").data(), npcOutfitC().data());
  EXPECT_EQ(npcOutfitA().size(), 7u);
  EXPECT_EQ(npcOutfitD().back(), (NPCOutfitItem{22116, 30}));
  EXPECT_EQ(npcTemplateOutfits().size(), 8u);
  EXPECT_EQ(npcHelmetOutfits().size(), 4u);
  // A, B, C and D name 19 distinct templates (21959, 82919, 82092 and 21929
  // are each worn twice).
  EXPECT_EQ(npcOutfitTemplates().size(), 19u);
}

TEST(NPCOutfitsTest, Apply) {
  // Stat 64 supplies the head mesh: 40629 here reappears as Visual.Head and in the second mesh row
  // of the feel and feco cases.
  Monster lamplighter = monster(26090, {{12, 5203}, {64, 40629}});
  Monster keeper = monster(26088, {{64, 40102}});
  Monster sentry = monster(26097, {{12, 5205}});  // no head mesh
  std::unordered_map<std::uint32_t, const Monster*> monsters = {
      {26090, &lamplighter}, {26088, &keeper}, {26097, &sentry}};

  struct row {
    std::string name;
    std::string id;
    std::string code;
    std::uint32_t monster;
    NPCVisual visual;                        // as authored
    // nullopt leaves the id out of the table, while an engaged but empty list inserts a row with
    // no items; the "empty row replaced" case depends on that difference.
    std::optional<NPCOutfitList> presetRow;  // a row already in the table
    std::optional<NPCOutfitList> wantRow;    // the group's row afterwards
    NPCVisual wantVisual;
  };
  NPCVisual authored = visual(40201, {{0, 41101}}, {{0, 42001, 0, 2}});
  NPCVisual texturesOnly = visual(0, {{1, 41102}}, {});
  NPCVisual meshesOnly = visual(0, {}, {{0, 42001, 0, 2}});
  NPCVisual feel = visual(40629, helmetTextures, {{0, 20089, 0, 2}, {0, 40629, 0, 4}});
  // FECO adds the row {1, 35566, 0, 2} to the FEEL look; MACO has the same extra row but takes
  // head 40102 from its own species.
  NPCVisual feco = visual(40629, helmetTextures, {{0, 20089, 0, 2}, {0, 40629, 0, 4}, {1, 35566, 0, 2}});
  NPCVisual maco = visual(40102, helmetTextures, {{0, 20106, 0, 2}, {0, 40102, 0, 4}, {1, 35566, 0, 2}});
  // Without stat 64 the head is 0, yet its mesh row stays in place as {0, 0, 0, 4} and the
  // textures are still applied.
  NPCVisual mael = visual(0, helmetTextures, {{0, 20005, 0, 2}, {0, 0, 0, 4}});

  std::vector<row> rows = {
      {"template outfit", "g/otgd", "OTGD", 26076, {}, {}, npcOutfitB(), {}},
      {"template outfit, other species", "g/otgd2", "OTGD", 26088, {}, {}, {}, {}},
      {"template outfit C", "g/h410", "H410", 26088, {}, {}, npcOutfitC(), {}},
      {"helmet look", "g/feel", "FEEL", 26090, {}, {}, {}, feel},
      {"helmet look with weapon", "g/feco", "FECO", 26090, {}, {}, {}, feco},
      {"helmet look of another head", "g/maco", "MACO", 26088, {}, {}, {}, maco},
      {"helmet look, species without head mesh", "g/mael", "MAEL", 26097, {}, {}, {}, mael},
      {"helmet look, other species", "g/feel2", "FEEL", 26088, {}, {}, {}, {}},
      {"unknown code", "g/x", "ZZZZ", 26076, {}, {}, {}, {}},
      {"authored visual kept (template code)", "g/a1", "OTGD", 26076, authored, {}, {}, authored},
      {"authored visual kept (helmet code)", "g/a2", "FEEL", 26090, authored, {}, {}, authored},
      {"textures alone are a look", "g/a3", "FECO", 26090, texturesOnly, {}, {}, texturesOnly},
      {"meshes alone are a look", "g/a4", "OTGD", 26076, meshesOnly, {}, {}, meshesOnly},
      {"existing row kept", "g/r1", "OTGD", 26076, {}, npcOutfitA(), npcOutfitA(), {}},
      {"existing row kept over helmet", "g/r2", "FEEL", 26090, {}, npcOutfitD(), npcOutfitD(), {}},
      {"empty row replaced", "g/r3", "OTGD", 26076, {}, NPCOutfitList{}, npcOutfitB(), {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    npcOutfitTable outfits;
    if (r.presetRow) outfits[r.id] = *r.presetRow;
    NPCGroup g = group(r.id, r.code, r.monster);
    g.Visual = r.visual;
    applyNPCOutfit(outfits, monsters, g);
    auto it = outfits.find(r.id);
    if (r.wantRow) {
      ASSERT_NE(it, outfits.end());
      EXPECT_EQ(it->second.data(), r.wantRow->data());  // shared, not copied
      EXPECT_EQ(it->second.size(), r.wantRow->size());
    } else {
      EXPECT_EQ(it, outfits.end());
    }
    // Compared in the outfit cases too, so a call that gave a group both a row and a helmet look
    // would fail.
    EXPECT_EQ(g.Visual.Head, r.wantVisual.Head);
    EXPECT_EQ(g.Visual.Textures, r.wantVisual.Textures);
    EXPECT_EQ(g.Visual.Meshes, r.wantVisual.Meshes);
  }
}

TEST(NPCOutfitsTest, BuiltInRowWinsOverTemplateCode) {
  npcOutfitTable outfits = builtInNPCOutfits();
  // Left empty because the row for this id already exists, and the result must hold with no
  // species to look up.
  std::unordered_map<std::uint32_t, const Monster*> monsters;
  NPCGroup g = group("710/district/0/fixed/18", "CLGD", 26076);
  applyNPCOutfit(outfits, monsters, g);
  EXPECT_EQ(outfits.at(g.ID).data(), npcOutfitB().data());
  // Still 27, so the call added no row under another key.
  EXPECT_EQ(outfits.size(), 27u);
}

}  // namespace
}  // namespace qv
