#pragma once
// Nano programs are game-data records; what one does is decided only by the
// exact shape of its record. These are the shared reading rules and shape
// checks of every kind's recogniser, and the stacking and NCU rules of the
// running effects. All of it is pure.
#include "gamedata/types.hpp"
#include "stats/active_nano.hpp"
#include "protocol/identity_types.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace qv {

struct gameContent;

inline constexpr std::uint32_t nanoProgramRecordType = 1040005;
// Stat 0 bit 15: the effect uses no NCU and its carrier cannot cancel it.
inline constexpr std::uint32_t nanoFlagUncancellable = 0x8000;

// The first pair of `stat` in the record's own stats, else the default:
// 8 → 1000, 54 → 1, 75 → the program's id, 210 → 200, 287 → 20, 294 → 200,
// 407 → 1, any other → 0.
std::uint32_t programStat(const Item& program, std::uint32_t stat);
// The same for a program id; an id without a record reads the defaults.
std::uint32_t programStat(const gameContent& content, std::uint32_t program, std::uint32_t stat);

// A value read as signed 32 bits lies in 1 to 2147483647.
inline bool positiveValue(std::int64_t v) { return v >= 1 && v <= 2147483647; }

// The record of a program id when it is a whole nano record (record type
// 1040005, kind 51051, nothing left undecoded); null otherwise.
const Item* nanoRecord(const gameContent& content, std::uint32_t program);
// Whether `item` has the nano-record shape.
bool isNanoRecord(const Item& item);

// A present hex argument of exactly `digits` zeros.
bool hexZeros(const ItemArgument& a, std::size_t digits);
// Header words [0, 4], argument header 9, no requirements.
bool plainFunction(const ItemFunction& f);
// A plain function applied once, at once.
bool singleFunction(const ItemFunction& f);
// An entry of type 12 whose skills (100 to 168) weigh 1 to 100 each and add
// up to exactly 100.
bool skillMix(const ItemEntry& e);

// The resist entry of a record whose first two sections have the hostile
// layout (skill mix and resist entry, then the pairs (12, 0) and (13, 0));
// empty otherwise.
std::vector<statPair> hostileNanoDefense(const Item& program);

// Whether one use requirement can be evaluated on a character (the item
// rules' requirement test, asked on an empty character).
using requirementEvaluable = std::function<bool(const ItemRequirement&)>;

// Whether the program is a plain stat buff: a nano record whose every
// section is one of the buff layouts and that grants at least one bonus.
bool statBuffNano(const gameContent& content, std::uint32_t program, const requirementEvaluable& evaluable);

// The stacking group: stat 75, or the program's own id.
inline std::uint32_t stackingGroup(const gameContent& content, std::uint32_t program) {
  return programStat(content, program, 75);
}
// The NCU the effects occupy: stat 54 of each effect whose stat 0 lacks
// bit 15.
std::uint32_t usedNCU(const gameContent& content, std::span<const activeNano> effects);
// Whether `program` may join the effects of a character with `maximumNCU`:
// a stronger effect of its stacking group refuses it; an effect of the group
// it replaces frees its NCU; a program with stat 0 bit 15 needs no room.
bool acceptsNano(const gameContent& content, std::span<const activeNano> effects, std::uint32_t maximumNCU,
                 std::uint32_t program);

}  // namespace qv
