// The mission tables: booths, mission templates and mission levels.
#include "gamedata/loaders.hpp"
#include "protocol/identity_types.hpp"

namespace qv {

namespace {

// Exactly 200 rows, with each level 1 to 200 found below, leaves no room for other keys. A row is
// in ascending order, repeats allowed, with the character's own level in the middle: for level 10,
// row[5] is 10, the five entries before it are at most 10 and the five after it at least 10.
error checkMissionLevels(const gameContent& c) {
  if (c.MissionLevels.size() != 200) return errorf("mission levels must cover classic character levels 1..200");
  for (unsigned level = 1; level <= 200; ++level) {
    // A missing level keeps this zero row and fails the row[5] test, so it needs no error of its
    // own.
    std::array<std::uint16_t, 11> row{};
    if (auto it = c.MissionLevels.find(std::uint16_t(level)); it != c.MissionLevels.end()) row = it->second;
    bool ok = row[5] == level;
    for (std::size_t i = 0; i < row.size() && ok; ++i) {
      if (row[i] < 1 || row[i] > 250 || (i > 0 && row[i] < row[i - 1])) ok = false;
    }
    if (!ok) return errorf("invalid mission level selection for character level {}", level);
  }
  return {};
}

}  // namespace

error loadMissionTables(const embeddedFS& files, gameContent& c) {
  if (error e = loadYAML(files, "mission_booths.yaml", c.MissionBooths)) return e;
  if (error e = loadYAML(files, "missions.yaml", c.MissionTemplates)) return e;
  if (error e = loadYAML(files, "mission_levels.yaml", c.MissionLevels)) return e;
  if (error e = checkMissionLevels(c)) return e;
  return {};
}

// Reads the item index, so it must run after loadItemTables.
error checkMissions(const gameContent& c) {
  for (const auto& [entrance, m] : c.MissionTemplates) {
    const Item* door = c.item(m.PassageDoor);
    if (door == nullptr || door->Kind() != doorIdentity) {
      return errorf("invalid mission door {}: template {}", entrance, m.PassageDoor);
    }
    if (m.RewardItems.empty() && m.RewardQuality != 0) {
      return errorf("mission {} reward quality has no item pool", entrance);
    }
    for (std::uint32_t reward : m.RewardItems) {
      const Item* r = c.item(reward);
      // A reward quality of 0 asks for no particular quality, so the item then needs just a
      // nonzero one of its own.
      bool ok = r != nullptr && r->Quality && *r->Quality != 0 &&
                (m.RewardQuality == 0 || c.ItemQualitySupported(reward, m.RewardQuality));
      if (!ok) return errorf("invalid mission reward {}: template {} quality {}", entrance, reward, m.RewardQuality);
    }
  }
  return {};
}

}  // namespace qv
