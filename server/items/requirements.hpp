#pragma once
// Requirement lists: small postfix programs over a character's stats, found
// on item actions (use, wear, wield, ...) and item functions. The evaluator
// is pure; the caller plugs in the stat test of the character it asks about.
#include "gamedata/types.hpp"
#include "items/inventory.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qv {

struct gameContent;

// Operators of a requirement.
inline constexpr std::int32_t requireEqual = 0;
inline constexpr std::int32_t requireLess = 1;
inline constexpr std::int32_t requireGreater = 2;
inline constexpr std::int32_t requireOr = 3;
inline constexpr std::int32_t requireAnd = 4;
inline constexpr std::int32_t requireMust = 18;
inline constexpr std::int32_t requireMapFlag = 22;
inline constexpr std::int32_t requireNotEqual = 24;
inline constexpr std::int32_t requireNot = 42;
inline constexpr std::int32_t requireNoPets = 66;

// Action types of an item.
inline constexpr std::uint32_t actionUse = 3;
inline constexpr std::uint32_t actionWear = 6;
inline constexpr std::uint32_t actionUnwear = 7;
inline constexpr std::uint32_t actionWield = 8;

// The answer of a stat test: the result, and whether the test could be made.
struct statTestResult {
  bool result = false;
  bool known = false;
};
// A stat test: (stat, value, operator) of one requirement.
using statTest = std::function<statTestResult(std::int32_t stat, std::int32_t value, std::int32_t op)>;

// Evaluates one list. OR, AND and NOT work on a stack of results and fail the
// list when the stack is too short; operator 18 fails the list at once when
// its test is false; an unknown test fails the list. An empty list, or one
// that leaves nothing on the stack, holds; otherwise the top counts.
bool requirementsMet(std::span<const ItemRequirement> list, const statTest& test);

// The requirements of action `action` of section `section` of `low`, each
// value taken at `quality` between `low` and the requirement at the same
// position in `high` (the linear rule; a requirement without a partner in
// `high` keeps its low value).
std::vector<ItemRequirement> requirementsAt(const Item& low, const Item* high, std::uint32_t quality,
                                            std::size_t section, std::size_t action);

// Whether every list of action type `actionType` on the item holds at the
// item's quality; true when the item has no such action.
bool requirementsMet(const gameContent& content, const ownedItem& item, std::uint32_t actionType, const statTest& test);

// Whether every use list (action type 3) of a template holds, uninterpolated.
bool templateUseRequirementsMet(const Item& templateRecord, const statTest& test);

}  // namespace qv
