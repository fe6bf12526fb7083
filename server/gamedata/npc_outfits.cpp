/*
 * Holds the built-in looks as constant tables and applies them to groups that have none.
 * applyNPCOutfit tries the sources in a fixed order: an authored look or a non-empty row by group
 * id ends the search, then comes a worn-item list by template code, then a helmet look. A
 * worn-item list goes into the outfit table, while a helmet look is written into the group's own
 * Visual. Both template tables also demand the right species, so a matching code alone changes
 * nothing.
 */
#include "gamedata/npc_outfits.hpp"

#include <algorithm>
#include <array>

namespace qv {

namespace {

// The lists have static storage, so the spans handed out and stored in the tables stay valid for
// the whole run. One template may fill two slots, as 21959 does in 23 and 25.
constexpr std::array<NPCOutfitItem, 7> outfitA{{
    {22250, 18},
    {22068, 21},
    {21959, 23},
    {22200, 24},
    {21959, 25},
    {22335, 27},
    {22146, 30},
}};
constexpr std::array<NPCOutfitItem, 5> outfitB{{
    {82912, 21},
    {82919, 23},
    {82919, 25},
    {82911, 27},
    {82913, 30},
}};
constexpr std::array<NPCOutfitItem, 5> outfitC{{
    {82102, 21},
    {82092, 23},
    {82092, 25},
    {82101, 27},
    {82100, 30},
}};
constexpr std::array<NPCOutfitItem, 6> outfitD{{
    {22026, 21},
    {21929, 23},
    {22178, 24},
    {21929, 25},
    {22301, 27},
    {22116, 30},
}};

// The body textures of a helmet look, as [slot, texture].
constexpr std::array<statPair, 5> helmetTextures{{{0, 15806}, {1, 15809}, {2, 15807}, {3, 15808}, {4, 15805}}};

constexpr std::uint32_t headMeshStat = 64;

// One of the three parts is enough to count as authored, so a partly described look is left
// untouched.
bool hasAuthoredLook(const NPCVisual& v) { return v.Head != 0 || !v.Textures.empty() || !v.Meshes.empty(); }

}  // namespace

NPCOutfitList npcOutfitA() { return outfitA; }
NPCOutfitList npcOutfitB() { return outfitB; }
NPCOutfitList npcOutfitC() { return outfitC; }
NPCOutfitList npcOutfitD() { return outfitD; }

const npcOutfitTable& builtInNPCOutfits() {
  static const npcOutfitTable rows = {
      {"4604/district/0/fixed/0", outfitC},
      {"4604/district/0/fixed/1", outfitC},
      {"4604/district/0/fixed/19", outfitB},
      {"710/district/0/fixed/8", outfitA},
      {"710/district/0/fixed/9", outfitA},
      {"710/district/0/fixed/10", outfitA},
      {"710/district/1/fixed/0", outfitA},
      {"710/district/1/fixed/2", outfitA},
      {"710/district/1/fixed/6", outfitA},
      {"710/district/1/fixed/7", outfitA},
      {"710/district/0/fixed/18", outfitB},
      {"710/district/0/fixed/19", outfitB},
      {"950/district/1/fixed/0", outfitC},
      {"952/district/3/fixed/0", outfitC},
      {"954/district/1/fixed/0", outfitC},
      {"950/district/2/fixed/0", outfitB},
      {"950/district/2/fixed/1", outfitB},
      {"952/district/0/fixed/0", outfitC},
      {"952/district/0/fixed/1", outfitC},
      {"954/district/2/fixed/1", outfitB},
      {"954/district/2/fixed/0", outfitD},
      {"950/district/1/group/0/authored_point", outfitC},
      {"950/district/3/group/0/authored_point", outfitB},
      {"950/district/4/group/0/authored_point", outfitC},
      {"952/district/2/group/0/authored_point", outfitC},
      {"952/district/3/group/1/authored_point", outfitC},
      {"954/district/4/group/3/spread_authored_point", outfitC},
  };
  return rows;
}

const std::map<std::string, npcTemplateOutfit, std::less<>>& npcTemplateOutfits() {
  static const std::map<std::string, npcTemplateOutfit, std::less<>> rows = {
      {"OFPO", {26092, outfitB}}, {"OTGD", {26076, outfitB}}, {"NEGD", {26076, outfitB}}, {"CLGD", {26076, outfitC}},
      {"H320", {26135, outfitC}}, {"H476", {26076, outfitC}}, {"H410", {26088, outfitC}}, {"H660", {26088, outfitC}},
  };
  return rows;
}

const std::map<std::string, npcHelmetOutfit, std::less<>>& npcHelmetOutfits() {
  static const std::map<std::string, npcHelmetOutfit, std::less<>> rows = {
      {"FECO", {26090, 20089, 35566}},
      {"MACO", {26088, 20106, 35566}},
      {"FEEL", {26090, 20089, 0}},
      {"MAEL", {26097, 20005, 0}},
  };
  return rows;
}

std::vector<std::uint32_t> npcOutfitTemplates() {
  std::vector<std::uint32_t> out;
  for (NPCOutfitList list : {npcOutfitA(), npcOutfitB(), npcOutfitC(), npcOutfitD()}) {
    for (const auto& item : list) out.push_back(item.Template);
  }
  // std::unique drops equal neighbours only, hence the sort. The 23 items of the four lists shrink
  // to 19 templates, because each list uses one template twice.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void applyNPCOutfit(npcOutfitTable& outfits, const std::unordered_map<std::uint32_t, const Monster*>& monsters,
                    NPCGroup& group) {
  if (hasAuthoredLook(group.Visual)) return;
  // An empty row does not stop the search; it can still be replaced by the template's list below.
  if (auto row = outfits.find(group.ID); row != outfits.end() && !row->second.empty()) return;
  const auto& byTemplate = npcTemplateOutfits();
  if (auto t = byTemplate.find(group.TemplateCode); t != byTemplate.end() && t->second.Monster == group.MonsterData) {
    // Stores a view of the shared list, not a copy of its items.
    outfits[group.ID] = t->second.Items;
    return;
  }
  const auto& helmets = npcHelmetOutfits();
  auto h = helmets.find(group.TemplateCode);
  if (h == helmets.end() || h->second.Monster != group.MonsterData) return;
  // Stays 0 when the species has no monster record or the record lacks the stat; the look is
  // applied all the same.
  std::uint32_t head = 0;
  if (auto m = monsters.find(group.MonsterData); m != monsters.end() && m->second != nullptr) {
    if (auto s = m->second->Stats.find(headMeshStat); s != m->second->Stats.end()) head = s->second;
  }
  // From here on a non-empty Visual makes hasAuthoredLook true, so a second call for this group
  // would return at once.
  group.Visual.Head = head;
  group.Visual.Textures.assign(helmetTextures.begin(), helmetTextures.end());
  group.Visual.Meshes = {{0, h->second.Helmet, 0, 2}, {0, head, 0, 4}};
  // FECO and MACO end up with three meshes, FEEL and MAEL with two, since their weapon is 0.
  if (h->second.Weapon != 0) group.Visual.Meshes.push_back({1, h->second.Weapon, 0, 2});
}

}  // namespace qv
