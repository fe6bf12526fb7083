#pragma once
// How an item instance maps onto the templates of its quality range: an item
// family is a low and a high template of the same item, and an instance at a
// quality between them takes its numbers from both.
#include "items/inventory.hpp"

#include <array>
#include <cstdint>

namespace qv {

struct gameContent;
struct Item;

// A record's first value of `stat`, read as signed; 0 for a missing stat or
// a null record.
std::int32_t recordStat(const Item* record, std::uint32_t stat);
// Whether the record's stat list holds `stat` at all.
bool recordHasStat(const Item* record, std::uint32_t stat);
// A record's quality; 0 for a record without one, or a null record.
std::uint32_t recordQuality(const Item* record);

// The linear rule between value `a` at quality `lowQL` and `c` at `highQL`,
// taken at quality `q`: rounded half up towards the larger value, in double
// precision from signed 32-bit differences. Requirements, wear-function
// amounts and weapon stats all follow it.
std::int32_t interpolateLinear(std::int32_t a, std::int32_t c, std::uint32_t lowQL, std::uint32_t highQL,
                               std::uint32_t q);

// The (low, high) template pair of an item: (low, low) or (high, high) at the
// family's ends, (low, high) between them, and (Template, Template) for an
// item that is not interpolated (no family, a type that differs from the
// template's kind, quality 0, or a quality outside the family's range).
std::array<std::uint32_t, 2> templateIDs(const gameContent& content, const ownedItem& item);
// The record of the pair nearest to the item's quality (ties go high); null
// for an unknown template.
const Item* templateDefinition(const gameContent& content, const ownedItem& item);
// One stat at quality `quality` between two records: stat 54 is the quality;
// the linear stats follow `interpolateLinear` (price, stat 74, bent towards
// the cheaper end); every other stat comes from the nearer record.
std::int32_t interpolateItemStat(const Item* low, const Item* high, std::uint32_t quality, std::uint32_t stat);
// The item's stat at its quality.
std::int32_t templateStat(const gameContent& content, const ownedItem& item, std::uint32_t stat);

}  // namespace qv
