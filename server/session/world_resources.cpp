#include "session/world_resources.hpp"

#include "database/identities.hpp"
#include "database/item_records.hpp"
#include "gamedata/load.hpp"

namespace qv {

namespace {

constexpr std::uint32_t resourceItemKind = 51005;
constexpr std::uint32_t meshStat = 12;

// The evidence's item template when group, evidence and item agree.
std::optional<std::uint32_t> resourceTemplate(const gameContent& content, const NPCGroup& group) {
  const auto [low, high] = group.Levels;
  if (group.MonsterData != 0 || group.Appearance != 0 || group.Name.empty() || group.AppearanceStatus != "static_mesh" ||
      low == 0 || high < low) {
    return std::nullopt;
  }
  const auto evidence = content.NPCNames.Templates.find(group.TemplateCode);
  if (evidence == content.NPCNames.Templates.end() || evidence->second.StaticMesh != group.StaticMesh) {
    return std::nullopt;
  }
  const std::uint32_t templateID = evidence->second.ItemTemplate;
  const Item* item = content.item(templateID);
  if (!item || item->HeaderWords[0] != resourceItemKind || templateStat(content, templateID, meshStat) != group.StaticMesh) {
    return std::nullopt;
  }
  return templateID;
}

}  // namespace

result<std::map<std::uint32_t, worldResource>> readWorldResources(const gameContent& content) {
  std::map<std::uint32_t, worldResource> nodes;
  std::uint32_t id = firstNPCID;
  for (const NPCPlayfield* playfield : content.NPCPlayfields) {
    for (const NPCDistrict& district : playfield->Districts) {
      for (const NPCGroup& group : district.Groups) {
        if (group.StaticMesh == 0) {
          id += static_cast<std::uint32_t>(group.Positions.size());
          continue;
        }
        const auto templateID = resourceTemplate(content, group);
        if (!templateID) return fail(errorf("world resource {} has no matching item/mesh contract", group.ID));
        const auto [low, high] = group.Levels;
        for (std::size_t k = 0; k < group.Positions.size(); ++k) {
          nodes[id++] = worldResource{playfield->ID, group.Positions[k], *templateID,
                                      static_cast<std::uint32_t>(low + k % (std::size_t(high - low) + 1))};
        }
      }
    }
  }
  return nodes;
}

result<std::map<std::uint32_t, worldResource>> readWorldResources() { return readWorldResources(gameData()); }

// stand-in: replaced by world items
error ensureWorldResources(server&, std::uint32_t) { return {}; }

}  // namespace qv
