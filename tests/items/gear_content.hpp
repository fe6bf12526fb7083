/*
 * Builds item records by hand and files them in a gameContent, so the rules under test run on
 * tables whose every number is in view. Section builders wrap functions, requirements and skill
 * mixes; add() stores the finished record and indexes it by id; family() then ties two record ids
 * into one quality range. item() makes the owned copy, which points back at a record by its
 * template id.
 */
#pragma once
// A small game content of gear for the item and stat tests: records built in
// code, so each test shows the numbers it depends on.
#include "gamedata/load.hpp"
#include "items/inventory.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace qv::gear {

// A plain single wear function (target 2) adding `amount` to `stat`.
inline ItemFunction wear(std::int32_t stat, std::int32_t amount, std::uint32_t id = 53045) {
  ItemFunction f;
  f.ID = id;
  f.HeaderWords = {0, 4};
  f.TickCount = 1;
  f.Target = 2;
  f.ArgumentHeader = 9;
  // Function 53012 carries a third argument, given as raw bytes; other ids get just the stat and
  // the amount.
  f.Arguments.resize(id == 53012 ? 3 : 2);
  f.Arguments[0].Integer = stat;
  f.Arguments[1].Integer = amount;
  if (id == 53012) f.Arguments[2].BytesHex = "00000000";
  return f;
}

inline ItemSection wearSection(std::vector<ItemFunction> functions) {
  ItemSection s;
  s.Type = 2;
  s.Subtype = 14;
  s.Functions = std::move(functions);
  return s;
}

inline ItemSection actionSection(std::vector<ItemAction> actions) {
  ItemSection s;
  s.Type = 22;
  s.Subtype = 36;
  s.Actions = std::move(actions);
  return s;
}

inline ItemRequirement req(std::int32_t stat, std::int32_t value, std::int32_t op) { return {stat, value, op}; }

// The attack and defence skill mix of a weapon (section 4/4).
inline ItemSection skillMix(std::uint32_t attackSkill, std::uint32_t percent) {
  ItemSection s;
  s.Type = 4;
  s.Subtype = 4;
  // Entry type 12 is the attack side; type 13 is the defence side and stays stat 155 at 100
  // percent.
  s.Entries.emplace(2);
  (*s.Entries)[0].Type = 12;
  (*s.Entries)[0].Stats = std::vector<statPair>{{attackSkill, percent}};
  (*s.Entries)[1].Type = 13;
  (*s.Entries)[1].Stats = std::vector<statPair>{{155, 100}};
  return s;
}

struct content {
  gameContent tables;

  Item& add(std::uint32_t id, std::uint32_t kind, std::optional<std::uint32_t> quality,
            std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> stats,
            std::vector<ItemSection> sections = {}) {
    Item& it = tables.ItemRecords.emplace_back();
    it.RecordType = itemRecordType;
    it.ID = id;
    it.HeaderWords = {kind, 0, 0, 0};
    it.Quality = quality;
    for (auto [stat, value] : stats) it.Stats.Pairs.push_back(ItemStat{stat, value});
    it.Sections = std::move(sections);
    // The index keeps the record's address, so ItemRecords must not move its elements as it grows.
    tables.ItemsByID[id] = &it;
    return it;
  }
  // Both ends map to the same pair, so a lookup from either record finds the whole range.
  void family(std::uint32_t low, std::uint32_t high) {
    tables.ItemFamilies[low] = {low, high};
    tables.ItemFamilies[high] = {low, high};
  }
};

inline ownedItem item(std::uint32_t id, std::uint32_t type, std::uint32_t templateID, std::uint32_t quality,
                      std::uint32_t slot, std::uint16_t count = 1) {
  return {.ID = id, .Type = type, .Template = templateID, .Quality = quality, .Slot = slot, .Count = count, .Ammo = 0};
}

}  // namespace qv::gear
