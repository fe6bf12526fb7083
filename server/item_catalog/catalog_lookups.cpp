/*
 * Turns text into an item record and an item record into readable access rules. catalogTemplate
 * parses an id strictly and looks it up. shopAccess gathers the use actions of a record, has
 * shopClause turn the requirements of each into one expression with a stack of strings, and joins
 * the results.
 */
#include "item_catalog/catalog_lookups.hpp"

#include "gamedata/item_stats.hpp"
#include "gamedata/load.hpp"
#include "stats/stat_ids.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <vector>

namespace qv {

namespace {

constexpr std::uint32_t shopUseAction = 3;
// These three operators combine clauses already on the stack; shopClause handles them before
// shopOperatorText sees the rest.
constexpr std::int32_t shopAndOperator = 4;
constexpr std::int32_t shopOrOperator = 3;
constexpr std::int32_t shopNotOperator = 42;

std::string shopOperatorText(std::int32_t op) {
  switch (op) {
    case 0:
      return "=";
    case 1:
      return "<";
    case 2:
      return ">";
    case 24:
      return "!=";
    default:
      return fmt::format("operator {}", op);
  }
}

// Side values print as names and other stats as plain numbers; a side outside 0 to 2 prints as
// empty text.
std::string shopValueText(std::int32_t stat, std::int32_t value) {
  if (stat != static_cast<std::int32_t>(sideStat)) return std::to_string(value);
  switch (value) {
    case 0:
      return "Neutral";
    case 1:
      return "Clan";
    case 2:
      return "Syndicate";
    default:
      return "";
  }
}

std::string shopStatName(std::int32_t stat) {
  // Checked before the cast, which would turn -1 into 4294967295.
  if (stat < 0) return "";
  const auto& names = ItemStatNames();
  const auto n = names.find(static_cast<std::uint32_t>(stat));
  return n == names.end() ? std::string() : n->second;
}

// One action's requirements read as a postfix expression; empty without any.
std::string shopClause(const std::vector<ItemRequirement>& requirements) {
  // Operands are pushed as text and operators replace them. The list A, B, AND, NOT goes from "A",
  // "B" to "(A AND B)" and ends as "NOT ((A AND B))".
  std::vector<std::string> stack;
  for (const ItemRequirement& r : requirements) {
    if ((r.Operator == shopAndOperator || r.Operator == shopOrOperator) && stack.size() >= 2) {
      // The top of the stack is the later operand, so it goes on the right and the record's order
      // is kept. It is moved out before pop_back destroys it.
      std::string upper = std::move(stack.back());
      stack.pop_back();
      std::string& lower = stack.back();
      lower = fmt::format("({} {} {})", lower, r.Operator == shopAndOperator ? "AND" : "OR", upper);
    } else if (r.Operator == shopNotOperator && !stack.empty()) {
      stack.back() = fmt::format("NOT ({})", stack.back());
    } else {
      // An operator that lacks its operands also lands here and prints as, for example, "operator
      // 4".
      stack.push_back(
          fmt::format("{} {} {}", shopStatName(r.Stat), shopOperatorText(r.Operator), shopValueText(r.Stat, r.Value)));
    }
  }
  return stack.empty() ? std::string() : stack.back();
}

}  // namespace

const Item* catalogTemplate(const gameContent& content, std::string_view text) {
  std::uint32_t id = 0;
  // The empty test must come first, since front() needs at least one character.
  if (text.empty() || text.front() < '0' || text.front() > '9') return nullptr;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Rejects trailing text such as "12a" and numbers past 32 bits such as 4294967296.
  if (ec != std::errc() || end != text.data() + text.size()) return nullptr;
  const Item* record = content.item(id);
  return record && record->Quality ? record : nullptr;
}

std::string shopAccess(const Item& record) {
  std::vector<std::string> clauses;
  for (const ItemSection& section : record.Sections) {
    if (!section.Actions) continue;
    for (const ItemAction& action : *section.Actions) {
      if (action.Type != shopUseAction) continue;
      std::string clause = shopClause(action.Requirements);
      // Empty clauses are left out so that the joined text has no stray " AND ".
      if (!clause.empty()) clauses.push_back(std::move(clause));
    }
  }
  if (clauses.empty()) return "No faction or profession restriction";
  return fmt::format("{}", fmt::join(clauses, " AND "));
}

}  // namespace qv
