/*
 * Turns the content's static-mesh spawn groups into a table of pick-up nodes and puts a world item
 * in a playfield for the nodes that lack one. The table is keyed by ids counted while walking the
 * content in its own order, so that order must stay fixed. Filling a playfield compares this table
 * with the zone's lying items and depleted nodes, then writes what is missing through one item
 * store. A separate check on an item decides whether it may be taken, and it asks more of the
 * template than the table does.
 */
#include "session/world_resources.hpp"
#include "stats/stat_ids.hpp"

#include "database/identities.hpp"
#include "database/item_records.hpp"
#include "gamedata/load.hpp"
#include "items/item_templates.hpp"
#include "world/item_commit.hpp"
#include "world/item_store.hpp"
#include "protocol/identity_types.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

namespace qv {

namespace {
// A pick-up can only be carried, and is flagged as a plain world object.
constexpr std::uint32_t pickableCan = 1;
// Both stats are compared for equality, not as masks, so a template with one further bit set is
// refused.
constexpr std::uint32_t pickableFlags = 0xA0000401;

// The evidence's item template when group, evidence and item agree.
std::optional<std::uint32_t> resourceTemplate(const gameContent& content, const NPCGroup& group) {
  const auto [low, high] = group.Levels;
  // The level range becomes the range of item qualities, so a zero low end or a reversed range
  // cannot be used.
  if (group.MonsterData != 0 || group.Appearance != 0 || group.Name.empty() ||
      group.AppearanceStatus != "static_mesh" || low == 0 || high < low) {
    return std::nullopt;
  }
  const auto evidence = content.NPCNames.Templates.find(group.TemplateCode);
  if (evidence == content.NPCNames.Templates.end() || evidence->second.StaticMesh != group.StaticMesh) {
    return std::nullopt;
  }
  const std::uint32_t templateID = evidence->second.ItemTemplate;
  const Item* item = content.item(templateID);
  // The item must itself show the mesh the group shows; agreement between group and evidence is
  // not enough.
  if (!item || item->HeaderWords[0] != plainItemIdentity ||
      templateStat(content, templateID, meshStat) != group.StaticMesh) {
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
          // Ordinary groups use up ids too, one per position, which keeps node ids equal to spawn
          // ids. After a group of 3 positions, a resource group of 2 gets firstNPCID + 3 and
          // firstNPCID + 4.
          id += static_cast<std::uint32_t>(group.Positions.size());
          continue;
        }
        const auto templateID = resourceTemplate(content, group);
        if (!templateID) return fail(errorf("world resource {} has no matching item/mesh contract", group.ID));
        const auto [low, high] = group.Levels;
        for (std::size_t k = 0; k < group.Positions.size(); ++k) {
          // Qualities cycle through the level range by position: levels 10 to 12 over five
          // positions give 10, 11, 12, 10, 11.
          nodes[id++] = worldResource{playfield->ID, group.Positions[k], *templateID,
                                      static_cast<std::uint32_t>(low + k % (std::size_t(high - low) + 1))};
        }
      }
    }
  }
  return nodes;
}

result<std::map<std::uint32_t, worldResource>> readWorldResources() { return readWorldResources(gameData()); }

bool supportedWorldResourcePickup(const gameContent& content, const ownedItem& item) {
  if (item.Type != plainItemIdentity || item.Count != 1 || item.Ammo != 0 || item.Quality == 0) return false;
  const Item* record = content.item(item.Template);
  if (!record || record->RecordType != itemRecordType || record->Kind() != plainItemIdentity || record->Undecoded ||
      !record->Sections.empty() || !record->Quality)
    return false;
  if (static_cast<std::uint32_t>(recordStat(record, canStat)) != pickableCan ||
      static_cast<std::uint32_t>(recordStat(record, flagsStat)) != pickableFlags)
    return false;
  return content.ItemQualitySupported(item.Template, item.Quality);
}

error ensureWorldResources(server& zone, std::uint32_t playfield) {
  if (!zone.worldResources || zone.worldResources->empty()) return {};
  std::set<std::uint32_t> present;
  for (const auto& [id, lying] : zone.worldItems) {
    // Resource 0 marks an item that stands for no node, such as a mission's objective.
    if (lying.resource != 0) present.insert(lying.resource);
  }
  std::vector<std::pair<std::uint32_t, const worldResource*>> missing;
  for (const auto& [id, node] : *zone.worldResources) {
    if (node.playfield == playfield && !present.contains(id) && !zone.depletedResources.contains(id))
      missing.emplace_back(id, &node);
  }
  // Returning here spares the id reservation and the write when the playfield is complete.
  if (missing.empty()) return {};

  // An empty character and inventory go in because these items belong to no player.
  auto store = itemStoreOf(zone, character{}, playerInventory{});
  if (!store) return store.error();
  if (!zone.identities) return error("the world has no item identities");
  // One consecutive run of ids is reserved, so the loop can simply count up from the first.
  auto first = reserveItems(*zone.identities, zone.nextItem, static_cast<std::uint32_t>(missing.size()));
  if (!first) return first.error();
  std::uint32_t itemID = *first;
  for (const auto& [id, node] : missing) {
    store->LastID = std::max(store->LastID, itemID);
    store->Items[itemID] = itemRecord{.Type = plainItemIdentity,
                                      .Template = node->templateID,
                                      .Quality = node->quality,
                                      .Count = 1,
                                      .Ammo = 0,
                                      .Slots = {}};
    // The node id kept here is what lets a later call see that the node is occupied.
    store->WorldItems[itemID] = worldItem{.mission = 0, .resource = id, .position = node->position};
    ++itemID;
  }
  return writeItemStore(zone, std::move(*store));
}

}  // namespace qv
