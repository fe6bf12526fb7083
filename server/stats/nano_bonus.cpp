/*
 * Adds up what running nano effects contribute to one stat by reading the bonus functions in each
 * effect's program record.
 */
#include "stats/nano_bonus.hpp"

#include "gamedata/load.hpp"
#include "protocol/identity_types.hpp"

namespace qv {

std::int32_t nanoBonus(const gameContent& content, std::span<const activeNano> effects, std::uint32_t stat) {
  // Unsigned addition makes an overflow wrap instead of being undefined, and negative amounts
  // still work: 5 plus -8 is held as 4294967293 and returned as -3.
  std::uint32_t sum = 0;
  for (const activeNano& effect : effects) {
    const Item* program = content.nano(effect.program);
    if (!program) continue;
    for (const ItemSection& section : program->Sections) {
      if (section.Type != 2 || section.Subtype != 0 || !section.Functions) continue;
      for (const ItemFunction& f : *section.Functions) {
        if (f.ID != modifyStatFunction && f.ID != setStatFunction) continue;
        if (f.Arguments.size() < 2 || !f.Arguments[0].Integer ||
            *f.Arguments[0].Integer != static_cast<std::int32_t>(stat))
          continue;
        if (f.Arguments[1].Integer) sum += static_cast<std::uint32_t>(*f.Arguments[1].Integer);
      }
    }
  }
  return static_cast<std::int32_t>(sum);
}

}  // namespace qv
