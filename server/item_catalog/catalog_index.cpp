/*
 * Collects the ways to obtain each item family by walking the game tables one source kind at a
 * time. buildItemCatalog drives the work: the entrance map comes first because NPC and shop
 * locations are routed through it, and shop places are gathered from machines and vendors before
 * the stock is read. The helpers fill itemSource objects and file them under the key that
 * itemFamily gives; from then on they are held as const. familySources reads back through the same
 * key, so both sides must keep using itemFamily.
 */
#include "item_catalog/catalog_index.hpp"

#include "gamedata/load.hpp"
#include "items/shop_catalog.hpp"
#include "items/starting_items.hpp"
#include "stats/stat_ids.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <set>
#include <tuple>

namespace qv {

namespace {
// Bit 3 of the can stat (1 << 3 = 8), the position that itemCanBitNames labels "Use". Shop
// machines whose template lacks it are left out of the index.
constexpr std::uint32_t catalogUseBit = 0x8;

// One empty list for sources without a place, so their `locations` is non-null and places() can
// return a reference that outlives the call.
const sharedLocations& noCatalogLocations() {
  static const sharedLocations none = std::make_shared<const sourceLocationList>();
  return none;
}

// The first stat `stat` of a record; 0 when absent.
std::uint32_t firstCatalogStat(const Item* record, std::uint32_t stat) {
  if (!record) return 0;
  for (const ItemStat& s : record->Stats.Pairs) {
    if (s.ID == stat) return s.Value;
  }
  return 0;
}

// A missing record and a record without a quality both give 0.
std::uint32_t catalogQualityOf(const gameContent& content, std::uint32_t templateID) {
  const Item* record = content.item(templateID);
  return record && record->Quality ? *record->Quality : 0;
}

std::string catalogItemName(const gameContent& content, std::uint32_t templateID) {
  const Item* record = content.item(templateID);
  return record ? record->Name.str() : std::string();
}

// Merge key of one group's combat-profile drops.
struct dropKey {
  // Drops merge when all four fields match. The same family at 5 and at 10 percent stays two
  // sources, because a source holds a single chance. A field added here must also enter operator<,
  // or drops that differ in it would be merged.
  std::uint32_t family = 0;
  std::uint32_t chance = 0;
  std::string evidence;
  std::string inference;
  friend bool operator<(const dropKey& a, const dropKey& b) {
    return std::tie(a.family, a.chance, a.evidence, a.inference) <
           std::tie(b.family, b.chance, b.evidence, b.inference);
  }
};

// The spawn positions of a group as locations through the entrance rule.
sharedLocations groupCatalogLocations(const gameContent& content, const entranceMap& entrances, const NPCGroup& group) {
  // Two positions in a playfield with three entrances give six locations; a group without
  // positions gives an empty list, not null.
  auto out = std::make_shared<sourceLocationList>();
  const std::uint32_t playfield = npcSourcePlayfield(group.ID);
  for (const vec3& p : group.Positions) {
    appendThroughEntrances(content, entrances, {group.Name, playfield, p}, *out);
  }
  return out;
}

void addCatalogSource(familySourceMap& families, std::uint32_t family, const sourceRef& source) {
  families[family].push_back(source);
}

// Sorting fixes the order in which groups add their sources, whatever order the container yields.
std::vector<const NPCGroup*> groupsByID(const gameContent& content) {
  std::vector<const NPCGroup*> groups;
  groups.reserve(content.NPCGroups.size());
  for (const auto& [id, group] : content.NPCGroups) groups.push_back(group);
  std::sort(groups.begin(), groups.end(), [](const NPCGroup* a, const NPCGroup* b) { return a->ID < b->ID; });
  return groups;
}

// Merges one group's drops over its level range, so an item dropped at many levels does not give
// one source per level. With equal keys, quality 8 to 12 at level 10 and 9 to 13 at level 11
// become one source with quality 8 to 13 and levels 10 to 11.
void addGroupLoot(const gameContent& content, const entranceMap& entrances, const NPCGroup& group,
                  familySourceMap& families) {
  const auto species = content.NPCCombatProfiles.find(group.MonsterData);
  if (species == content.NPCCombatProfiles.end()) return;
  std::map<dropKey, std::shared_ptr<itemSource>> drops;
  // Stays null until a drop is kept, so a group without usable drops skips the location walk; the
  // group's sources then share this one list.
  sharedLocations places;
  for (const auto& [level, profile] : species->second) {
    if (level < group.Levels[0] || level > group.Levels[1]) continue;
    if (!SupportsCombatProfile(group, group.MonsterData, &profile)) continue;
    for (const NPCLoot& drop : profile.Loot) {
      if (drop.Chance == 0) continue;
      dropKey key{itemFamily(content, drop.Template), drop.Chance, drop.Evidence, drop.Inference};
      // A new key starts with a null pointer, which must be filled before a later drop with the
      // same key dereferences it.
      auto [at, fresh] = drops.try_emplace(std::move(key));
      if (!fresh) {
        itemSource& s = *at->second;
        s.quality[0] = std::min(s.quality[0], drop.Quality[0]);
        s.quality[1] = std::max(s.quality[1], drop.Quality[1]);
        // The last level visited becomes the upper end, so the range is right only while the
        // profiles come in ascending level order.
        s.level[1] = level;
        continue;
      }
      if (!places) places = groupCatalogLocations(content, entrances, group);
      auto s = std::make_shared<itemSource>();
      s->kind = sourceKindLoot;
      s->name = fmt::format("{} ({})", group.Name, group.ID);
      s->quality = drop.Quality;
      s->chance = drop.Chance;
      s->evidence = drop.Evidence;
      s->inference = drop.Inference;
      s->level = {level, level};
      s->locations = places;
      at->second = std::move(s);
    }
  }
  // Filing waits until the profiles are read, because the ranges can still widen up to that point.
  for (auto& [key, source] : drops) addCatalogSource(families, key.family, source);
}

void addWorldPickup(const gameContent& content, const entranceMap& entrances, const NPCGroup& group,
                    familySourceMap& families) {
  if (group.StaticMesh == 0 || group.Positions.empty()) return;
  std::uint32_t offered = 0;
  if (auto evidence = content.NPCNames.Templates.find(group.TemplateCode);
      evidence != content.NPCNames.Templates.end()) {
    offered = evidence->second.ItemTemplate;
  }
  // The range spans at most one quality level per position: levels 10 to 20 with 3 positions give
  // 10 to min(20, 12) = 12. The sum is made in 64 bits so it cannot wrap, and the return above
  // keeps the position count at 1 or more.
  const std::uint64_t low = group.Levels[0];
  const std::uint64_t high = std::min<std::uint64_t>(group.Levels[1], low + group.Positions.size() - 1);
  auto s = std::make_shared<itemSource>();
  s->kind = sourceKindPickup;
  s->name = group.Name;
  s->quality = {static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high)};
  s->locations = groupCatalogLocations(content, entrances, group);
  addCatalogSource(families, itemFamily(content, offered), s);
}

void addShopSources(const gameContent& content, const std::map<std::uint32_t, sourceLocationList>& shopPlaces,
                    familySourceMap& families) {
  for (const auto& [shop, list] : shopPlaces) {
    // A vendor group without positions still creates its entry in the map, with an empty list.
    if (list.empty()) continue;
    const auto stock = content.ShopStock.find(shop);
    if (stock == content.ShopStock.end()) continue;
    const sharedLocations places = std::make_shared<const sourceLocationList>(list);
    // Stock rows with the same quality range share one source object, filed under the family of
    // each row: 50 rows in two ranges create two objects. Nothing specific to a row may therefore
    // be stored in it.
    std::map<std::pair<std::uint32_t, std::uint32_t>, sourceRef> byRange;
    for (const ShopItem& row : stock->second) {
      const auto range = shopQualityRange(content, row.Template, row.Quality);
      auto [at, fresh] = byRange.try_emplace(range);
      if (fresh) {
        auto s = std::make_shared<itemSource>();
        s->kind = sourceKindShop;
        s->name = catalogItemName(content, shop);
        s->shop = shop;
        s->quality = {range.first, range.second};
        s->locations = places;
        at->second = std::move(s);
      }
      addCatalogSource(families, itemFamily(content, row.Template), at->second);
    }
  }
}

void addCraftedSources(const gameContent& content, familySourceMap& families) {
  for (const auto& [first, seconds] : content.ItemCombinations) {
    for (const auto& [second, combination] : seconds) {
      auto s = std::make_shared<itemSource>();
      s->kind = sourceKindCrafted;
      s->name = "Combine";
      s->ingredients = {first, second};
      const std::uint32_t q = catalogQualityOf(content, combination.Result);
      s->quality = {q, q};
      s->locations = noCatalogLocations();
      addCatalogSource(families, itemFamily(content, combination.Result), s);
    }
  }
}

void addMissionSources(const gameContent& content, familySourceMap& families) {
  for (const auto& [id, booth] : content.MissionBooths) {
    const auto mission = content.MissionTemplates.find(id);
    if (mission == content.MissionTemplates.end()) continue;
    const MissionTemplate& m = mission->second;
    const sharedLocations places = std::make_shared<const sourceLocationList>(
        sourceLocationList{{"Mission booth", booth.Playfield, booth.Position}});
    // The objective joins the rewards so that one loop serves both. The comparison below then
    // picks the kind: an objective has its own template's quality, a reward the mission's
    // RewardQuality.
    std::vector<std::uint32_t> offered = m.RewardItems;
    offered.push_back(m.ObjectiveItem);
    for (std::uint32_t t : offered) {
      if (t == 0) continue;
      auto s = std::make_shared<itemSource>();
      s->name = m.Description;
      if (t == m.ObjectiveItem) {
        s->kind = sourceKindObjective;
        const std::uint32_t q = catalogQualityOf(content, t);
        s->quality = {q, q};
      } else {
        s->kind = sourceKindReward;
        s->quality = {m.RewardQuality, m.RewardQuality};
      }
      s->locations = places;
      addCatalogSource(families, itemFamily(content, t), s);
    }
  }
}

void addStarterSources(const gameContent& content, familySourceMap& families) {
  // The same template can be issued to several profession and side pairs; remembering it keeps it
  // to one source.
  std::set<std::uint32_t> seen;
  for (std::uint16_t profession = firstProfession; profession <= lastProfession; ++profession) {
    for (std::uint16_t side = 0; side <= lastSide; ++side) {
      for (std::uint32_t t : startingItemTemplates(profession, side)) {
        if (!seen.insert(t).second) continue;
        auto s = std::make_shared<itemSource>();
        s->kind = sourceKindStarter;
        s->name = "Issued during character creation";
        const std::uint32_t q = catalogQualityOf(content, t);
        s->quality = {q, q};
        s->locations = noCatalogLocations();
        addCatalogSource(families, itemFamily(content, t), s);
      }
    }
  }
}

}  // namespace

const sourceLocationList& itemSource::places() const { return locations ? *locations : *noCatalogLocations(); }

// A template 120 whose pair is 100 and 120 gives 100; a template without a pair gives its own id.
std::uint32_t itemFamily(const gameContent& content, std::uint32_t templateID) {
  const auto family = content.ItemFamilies.find(templateID);
  return family == content.ItemFamilies.end() ? templateID : family->second[0];
}

std::uint32_t npcSourcePlayfield(std::string_view groupID) {
  const std::string_view head = groupID.substr(0, groupID.find('/'));
  std::uint32_t playfield = 0;
  const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), playfield);
  // The whole head must be a number that fits 32 bits: "505/7" gives 505, while "505a/7" and "/7"
  // give 0.
  if (ec != std::errc() || end != head.data() + head.size()) return 0;
  return playfield;
}

bool outdoorPlayfield(const gameContent& content, std::uint32_t playfield) {
  const auto p = content.Playfields.find(playfield);
  return p != content.Playfields.end() && p->second.Outdoor;
}

std::string_view playfieldName(const gameContent& content, std::uint32_t playfield) {
  const auto p = content.Playfields.find(playfield);
  return p == content.Playfields.end() ? std::string_view() : std::string_view(p->second.Name);
}

entranceMap catalogEntrances(const gameContent& content, const zoneLinkSet& links) {
  // The links reversed: for a playfield, the doors that lead into it. This lets the walk below go
  // from an interior outwards.
  std::map<std::uint32_t, sourceLocationList> incoming;
  for (const auto& [playfield, zone] : links) {
    for (const zoneDoor& door : zone.Doors) {
      std::uint32_t target = door.Destination;
      // Replaced before the zero test, so this door counts even if the link file gives it
      // destination 0. A door marked Return is still skipped.
      if (playfield == dynamicEntranceDoorPlayfield && door.ID == dynamicEntranceDoor) {
        target = dynamicEntranceDoorTarget;
      }
      if (target == 0 || door.Return) continue;
      incoming[target].push_back({"", playfield, door.Position});
    }
  }
  entranceMap entrances;
  for (const auto& [target, doors] : incoming) {
    if (outdoorPlayfield(content, target)) continue;
    sourceLocationList found;
    // Breadth-first walk. If a door in outdoor playfield 1 leads to 2 and a door in 2 leads to 3,
    // the walk for 3 queues 2 and then finds the door in 1, so 3 is listed at that outdoor door
    // and not at the inner one.
    std::deque<std::uint32_t> queue{target};
    std::set<std::uint32_t> visited;
    while (!queue.empty()) {
      const std::uint32_t at = queue.front();
      queue.pop_front();
      // A playfield can be queued through several doors. Expanding it once also keeps its outdoor
      // doors from being listed twice.
      if (!visited.insert(at).second) continue;
      const auto in = incoming.find(at);
      if (in == incoming.end()) continue;
      for (const itemSourceLocation& door : in->second) {
        if (outdoorPlayfield(content, door.playfield)) {
          found.push_back(door);
        } else {
          queue.push_back(door.playfield);
        }
      }
    }
    // Stored even when no outdoor door was found; appendThroughEntrances treats an empty list like
    // a missing entry.
    entrances.emplace(target, std::move(found));
  }
  return entrances;
}

void appendThroughEntrances(const gameContent& content, const entranceMap& entrances,
                            const itemSourceLocation& location, sourceLocationList& out) {
  const auto e = entrances.find(location.playfield);
  if (e == entrances.end() || e->second.empty()) {
    out.push_back(location);
    return;
  }
  // The copies share this name and differ in the door; the position inside the playfield is not
  // kept.
  const std::string name = fmt::format("{} - {} entrance", location.name, playfieldName(content, location.playfield));
  for (const itemSourceLocation& door : e->second) out.push_back({name, door.playfield, door.position});
}

const zoneLinkSet& catalogLinkSet(const zoneLinkTable* table) {
  static const zoneLinkSet none;
  if (!table) return none;
  const auto set = table->find(targetLinkSet);
  return set == table->end() ? none : set->second;
}

itemCatalogIndex buildItemCatalog(const gameContent& content, const zoneLinkSet& links) {
  itemCatalogIndex index;
  index.content = &content;
  index.entrances = catalogEntrances(content, links);
  addTableLootSources(content, index.families, index.entrances);

  // Keyed by shop template, so machines and vendors with the same template pool their places. It
  // must be complete before addShopSources turns the entries into sources.
  std::map<std::uint32_t, sourceLocationList> shopPlaces;
  for (const auto& [id, machine] : content.ShopMachines) {
    const Item* record = content.item(machine.Template);
    // A template without a record reads as stat 0 and is skipped here, which is what makes the
    // dereference of `record` below valid.
    if ((firstCatalogStat(record, canStat) & catalogUseBit) == 0) continue;
    const std::string name = fmt::format("{} (machine {})", record->Name.str(), id);
    appendThroughEntrances(content, index.entrances, {name, machine.Playfield, machine.Position},
                           shopPlaces[machine.Template]);
  }
  for (const NPCGroup* group : groupsByID(content)) {
    if (group->ShopTemplate != 0) {
      const std::uint32_t playfield = npcSourcePlayfield(group->ID);
      sourceLocationList& list = shopPlaces[group->ShopTemplate];
      for (const vec3& p : group->Positions) {
        appendThroughEntrances(content, index.entrances, {group->Name, playfield, p}, list);
      }
    }
    addGroupLoot(content, index.entrances, *group, index.families);
    addWorldPickup(content, index.entrances, *group, index.families);
  }
  // The order of these calls is the order of the sources within a family: loot tables first, then
  // NPC groups, shops, crafting, missions and starter equipment.
  addShopSources(content, shopPlaces, index.families);
  addCraftedSources(content, index.families);
  addMissionSources(content, index.families);
  addStarterSources(content, index.families);
  buildRows(index);
  return index;
}

// Needs just `content` to be set, and can be run again because both lists are replaced.
void buildRows(itemCatalogIndex& index) {
  const gameContent& content = *index.content;
  std::set<std::uint32_t> classes;
  index.items.clear();
  for (const auto& [id, record] : content.ItemsByID) {
    if (!record->Quality) continue;
    index.items.push_back(record);
    // A record without the class stat counts as class 0, so 0 can appear among the categories.
    classes.insert(firstCatalogStat(record, itemClassStat));
  }
  // The id breaks ties between equal names, which keeps the row order repeatable.
  std::sort(index.items.begin(), index.items.end(), [](const Item* a, const Item* b) {
    const int order = a->Name.str().compare(b->Name.str());
    return order != 0 ? order < 0 : a->ID < b->ID;
  });
  index.categories.assign(classes.begin(), classes.end());
}

const sourceList& familySources(const itemCatalogIndex& index, std::uint32_t templateID) {
  static const sourceList none;
  // A default-constructed index has null content, so this test must come before the dereference
  // below.
  if (!index.content) return none;
  const auto f = index.families.find(itemFamily(*index.content, templateID));
  return f == index.families.end() ? none : f->second;
}

}  // namespace qv
