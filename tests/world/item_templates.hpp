#pragma once
// Item templates of a small game content (a backpack, a stackable, a plain
// item that can be worn) and items made from them; shared by the item tests and benchmark.
#include "gamedata/load.hpp"
#include "items/inventory.hpp"

#include <cstdint>

namespace qv {

inline constexpr std::uint32_t backpackTemplate = 500, stackTemplate = 501, plainTemplate = 502;

inline ownedItem backpack(std::uint32_t id, std::uint32_t slot) {
  return {.ID = id, .Type = 51017, .Template = backpackTemplate, .Quality = 1, .Slot = slot, .Count = 1, .Ammo = 0};
}
inline ownedItem stack(std::uint32_t id, std::uint32_t slot, std::uint16_t count) {
  return {.ID = id, .Type = 51005, .Template = stackTemplate, .Quality = 1, .Slot = slot, .Count = count, .Ammo = 0};
}
inline ownedItem plain(std::uint32_t id, std::uint32_t slot) {
  return {.ID = id, .Type = 51022, .Template = plainTemplate, .Quality = 1, .Slot = slot, .Count = 1, .Ammo = 0};
}

// An item template of `kind` whose `can` flags (stat 30) are `can`.
inline void addItemTemplate(gameContent& content, std::uint32_t id, std::uint32_t kind, std::uint32_t can) {
  Item& it = content.ItemRecords.emplace_back();
  it.RecordType = itemRecordType;
  it.ID = id;
  it.HeaderWords = {kind, 0, 0, 0};
  if (can) it.Stats.Pairs.push_back(ItemStat{30, can});
  content.ItemsByID[id] = &it;
}

// The plain item's template: weapon-page gear (item class 1, `can` Wear) of
// quality 1 that fits equipment slots 1 to 5, so a test can wear it.
inline void addPlainTemplate(gameContent& content) {
  addItemTemplate(content, plainTemplate, 51022, 0x4);
  Item& it = content.ItemRecords.back();
  it.Quality = 1;
  it.Stats.Pairs.push_back(ItemStat{76, 1});
  it.Stats.Pairs.push_back(ItemStat{298, 0x3E});
}

}  // namespace qv
