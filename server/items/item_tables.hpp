#pragma once
// Fixed tables of the item subsystem, built on first use and read-only after.
#include <cstdint>
#include <map>
#include <string>

namespace qv {

// The display name of each item class value (0 to 7).
const std::map<std::uint32_t, std::string>& itemClassNames();

// The label of each equipment slot: 43 entries for slots 1-15, 17-31 and
// 33-45 (slots 16 and 32 have none).
const std::map<std::uint32_t, std::string>& equipmentSlotLabels();

}  // namespace qv
