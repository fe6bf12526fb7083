#pragma once
// A small hand-built content table set for the NPC table tests: items,
// families, species and NPC groups entered directly, so each test states only
// what its rows need.
#include "gamedata/load.hpp"

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace qv::npcfixture {

struct content {
  std::unique_ptr<gameContent> c = std::make_unique<gameContent>();
  std::deque<Monster> monsters;
  std::deque<NPCGroup> groups;

  void item(std::uint32_t id, std::optional<std::uint32_t> quality, std::uint32_t kind = 51005) {
    Item& i = c->ItemRecords.emplace_back();
    i.RecordType = itemRecordType;
    i.ID = id;
    i.HeaderWords = {kind, 0, 0, 0};
    i.Quality = quality;
    c->ItemsByID[id] = &i;
  }
  void family(std::uint32_t low, std::uint32_t high) {
    c->ItemFamilies[low] = {low, high};
    c->ItemFamilies[high] = {low, high};
  }
  void monster(std::uint32_t id, bool dies) {
    Monster& m = monsters.emplace_back();
    m.MonsterData = id;
    if (dies) m.DeathAnimations = {701};
    c->MonstersByData[id] = &m;
  }
  NPCGroup& group(const std::string& id, std::uint32_t monsterData, std::uint16_t low, std::uint16_t high,
                  const std::string& status = "inferred_species", const std::string& code = "") {
    NPCGroup& g = groups.emplace_back();
    g.ID = id;
    g.MonsterData = monsterData;
    g.Levels = {low, high};
    g.AppearanceStatus = status;
    g.TemplateCode = code;
    c->NPCGroups[id] = &g;
    return g;
  }
};

}  // namespace qv::npcfixture
