/*
 * Evaluates requirement lists as postfix programs, with the caller's stat test answering each
 * single condition. For an item, the template pair is found first, then each action of the wanted
 * type has its values interpolated by requirementsAt before its list is evaluated. A bare template
 * skips the interpolation and runs its use lists as stored.
 */
#include "items/requirements.hpp"

#include "gamedata/load.hpp"
#include "items/item_templates.hpp"

namespace qv {

bool requirementsMet(std::span<const ItemRequirement> list, const statTest& test) {
  std::vector<bool> stack;
  for (const ItemRequirement& r : list) {
    if (r.Operator == requireOr || r.Operator == requireAnd) {
      if (stack.size() < 2) return false;
      const bool b = stack.back();
      stack.pop_back();
      // For tests A and B followed by OR, with A false and B true, B is popped and A's place
      // becomes true, leaving one result.
      stack.back() = r.Operator == requireOr ? (stack.back() || b) : (stack.back() && b);
    } else if (r.Operator == requireNot) {
      if (stack.empty()) return false;
      stack.back() = !stack.back();
    } else {
      const statTestResult t = test(r.Stat, r.Value, r.Operator);
      if (!t.known) return false;
      if (r.Operator == requireMust) {
        // A passing must-test pushes nothing, so a later OR, AND or NOT does not see it as an
        // operand.
        if (!t.result) return false;
      } else {
        stack.push_back(t.result);
      }
    }
  }
  return stack.empty() || stack.back();
}

std::vector<ItemRequirement> requirementsAt(const Item& low, const Item* high, std::uint32_t quality,
                                            std::size_t section, std::size_t action) {
  // The caller must pass a section of the low record that has actions and a valid action index, as
  // neither is checked. The list is a copy, so the shared record stays unchanged.
  std::vector<ItemRequirement> list = (*low.Sections[section].Actions)[action].Requirements;
  if (!high || high == &low) return list;
  const std::vector<ItemRequirement>* partners = nullptr;
  if (section < high->Sections.size() && high->Sections[section].Actions &&
      action < high->Sections[section].Actions->size())
    partners = &(*high->Sections[section].Actions)[action].Requirements;
  const std::uint32_t lowQL = recordQuality(&low), highQL = recordQuality(high);
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (!partners || k >= partners->size()) continue;
    // Partners are matched by position alone; stat and operator stay those of the low record.
    list[k].Value = interpolateLinear(list[k].Value, (*partners)[k].Value, lowQL, highQL, quality);
  }
  return list;
}

bool requirementsMet(const gameContent& content, const ownedItem& item, std::uint32_t actionType,
                     const statTest& test) {
  const auto [lowID, highID] = templateIDs(content, item);
  const Item* low = content.item(lowID);
  if (!low) return true;
  const Item* high = content.item(highID);
  for (std::size_t i = 0; i < low->Sections.size(); ++i) {
    const auto& actions = low->Sections[i].Actions;
    if (!actions) continue;
    for (std::size_t j = 0; j < actions->size(); ++j) {
      if ((*actions)[j].Type != actionType) continue;
      // Several actions of one type are separate lists, and the first that fails settles the
      // answer.
      if (!requirementsMet(requirementsAt(*low, high, item.Quality, i, j), test)) return false;
    }
  }
  return true;
}

bool templateUseRequirementsMet(const Item& templateRecord, const statTest& test) {
  for (const ItemSection& section : templateRecord.Sections) {
    if (!section.Actions) continue;
    for (const ItemAction& a : *section.Actions)
      if (a.Type == actionUse && !requirementsMet(a.Requirements, test)) return false;
  }
  return true;
}

}  // namespace qv
