/*
 * Builds the list of template ids a new character receives and gives the count for each id. The
 * two kit constants serve both functions, so the ids put in the list are the same ones that get a
 * larger count.
 */
#include "items/starting_items.hpp"

#include <array>

namespace qv {

namespace {

constexpr std::uint32_t treatmentLaboratory = 116628;
constexpr std::uint32_t firstAidKit = 116629;

// Per profession, the weapon first, then its nano crystals.
const std::array<std::vector<std::uint32_t>, lastProfession>& startingProfessionItems() {
  // A row's position is the profession number minus one, so rows must not be reordered; a missing
  // last row would still compile and leave an empty list.
  static const std::array<std::vector<std::uint32_t>, lastProfession> items = {{
      {121569, 29092},                // soldier
      {117610, 43382},                // martial artist
      {121567, 43329, 29194, 43328},  // engineer (the last is a robot shell)
      {121571, 43380},                // fixer
      {121568, 43383, 29191},         // agent
      {121567, 28742},                // adventurer
      {121570, 43378, 78417},         // trader
      {121567, 43381, 29625},         // bureaucrat
      {121564, 43379},                // enforcer
      {121567, 28778, 43384},         // doctor
      {121567, 28815, 42111},         // nanotechnician
      {121566, 43330, 29193},         // mystic
  }};
  return items;
}

}  // namespace

std::vector<std::uint32_t> startingItemTemplates(std::uint16_t profession, std::uint16_t side) {
  // Guards both array lookups below: profession 0 or side 3 would index outside its table.
  if (profession < firstProfession || profession > lastProfession || side > lastSide) return {};
  static constexpr std::array<std::uint32_t, 3> sideMaps = {116697, 116696, 116693};
  std::vector<std::uint32_t> out = {treatmentLaboratory, firstAidKit, sideMaps[side]};
  const auto& own = startingProfessionItems()[profession - 1];
  out.insert(out.end(), own.begin(), own.end());
  // Side 0 gets no extras. Profession 1 on side 2 yields 116628, 116629, 116693, 121569, 29092,
  // 99719, 29426.
  if (side == 1) out.push_back(96358);
  if (side == 2) {
    out.push_back(99719);
    out.push_back(29426);
  }
  return out;
}

std::uint16_t startingItemCount(std::uint32_t templateID) {
  if (templateID == treatmentLaboratory) return 25;
  if (templateID == firstAidKit) return 3;
  return 1;
}

}  // namespace qv
