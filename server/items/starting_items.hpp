#pragma once
// The equipment every new browser character starts with: two starter kits,
// its side's map, its profession's weapon and nano crystals, and its side's
// extras, in that order.
#include <cstdint>
#include <vector>

namespace qv {

inline constexpr std::uint16_t firstProfession = 1;
inline constexpr std::uint16_t lastProfession = 12;
inline constexpr std::uint16_t lastSide = 2;

// The templates for `profession` (1 to 12) and `side` (0 neutral, 1 clan,
// 2 Syndicate). Callers check the ranges first; anything else is a
// programming error and answers an empty list.
std::vector<std::uint32_t> startingItemTemplates(std::uint16_t profession, std::uint16_t side);

// How many of the template a new character gets: 25 treatment laboratories,
// 3 first-aid kits, one of anything else.
std::uint16_t startingItemCount(std::uint32_t templateID);

}  // namespace qv
