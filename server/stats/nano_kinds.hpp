#pragma once
// The recognisers of the nano program kinds that run as effects: control
// (snare, root), damage (direct and periodic), passive debuffs, heals (direct
// and periodic) and the health-payment family. Each accepts a record only
// when every detail of its shape matches; all of it is pure.
#include "gamedata/types.hpp"
#include "stats/nano_records.hpp"

#include <cstdint>

namespace qv {

struct gameContent;

// The control function (the snare's 53045 or the root's 53068), or null.
const ItemFunction* controlNano(const gameContent& content, std::uint32_t program,
                                const requirementEvaluable& evaluable);
// The damage function of a damage program of the asked form, or null.
const ItemFunction* hostileHitNano(const gameContent& content, std::uint32_t program, bool periodic,
                                   const requirementEvaluable& evaluable);
// Whether the program lowers all six nano skills or all four initiatives.
bool passiveDebuffNano(const gameContent& content, std::uint32_t program);
// The heal function of a heal program of the asked form, or null.
const ItemFunction* healingHitNano(const gameContent& content, std::uint32_t program, bool periodic,
                                   const requirementEvaluable& evaluable);
// True only for 43374 while the game data holds the family's records exactly.
bool delayedHealthPaymentNano(const gameContent& content, std::uint32_t program);

}  // namespace qv
