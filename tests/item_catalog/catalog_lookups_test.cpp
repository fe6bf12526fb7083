/*
 * Pins two catalogue lookups by their exact results. The access cases put actions into one section
 * of an item record and compare the whole text that shopAccess builds from them. The id cases look
 * texts up in a small fixture catalogue through catalogTemplate, with 0 standing for no record
 * found.
 */
#include "item_catalog/catalog_lookups.hpp"

#include "item_catalog/catalog_fixture.hpp"

#include <gtest/gtest.h>

namespace qv {

namespace {

ItemAction accessAction(std::uint32_t type, std::vector<ItemRequirement> requirements) {
  ItemAction a;
  a.Type = type;
  a.Requirements = std::move(requirements);
  return a;
}

}  // namespace

TEST(CatalogLookups, ShopAccessReadsUseRequirementsAsPostfix) {
  struct accessCase {
    std::vector<ItemAction> actions;
    std::string text;
  };
  // Requirements are written as {stat, value, operator} and joined in postfix order: two
  // comparisons followed by operator 3 give "( = Clan OR  = 6)". Operator 4 with a single operand
  // before it cannot join, so it reads as a plain comparison on stat 0. When operands are left
  // unjoined, the last one alone is shown. Actions of type 6 add nothing, and two actions of type
  // 3 are linked with AND.
  const accessCase cases[] = {
      {{}, "No faction or profession restriction"},
      {{accessAction(3, {})}, "No faction or profession restriction"},
      {{accessAction(3, {{33, 1, 0}, {60, 6, 0}, {0, 0, 3}})}, "( = Clan OR  = 6)"},
      {{accessAction(3, {{54, 5, 2}, {30, 8, 1}, {0, 0, 4}})}, "(level > 5 AND can < 8)"},
      {{accessAction(3, {{33, 0, 24}, {0, 0, 42}})}, "NOT ( != Neutral)"},
      {{accessAction(3, {{33, 2, 0}, {33, 7, 0}, {54, 1, 9}})}, "level operator 9 1"},
      {{accessAction(3, {{33, 1, 0}, {0, 0, 4}})}, "flags operator 4 0"},
      {{accessAction(3, {{0, 0, 42}})}, "flags operator 42 0"},
      {{accessAction(6, {{54, 5, 2}}), accessAction(3, {{33, 2, 0}}), accessAction(3, {{54, 1, 1}})},
       " = Syndicate AND level < 1"},
  };
  for (const accessCase& c : cases) {
    Item record;
    ItemSection& section = record.Sections.emplace_back();
    section.Actions = c.actions;
    EXPECT_EQ(shopAccess(record), c.text);
  }
  Item twoSections;
  twoSections.Sections.resize(2);
  // The first section stays empty, so this text can only come from a later section.
  twoSections.Sections[1].Actions = std::vector<ItemAction>{accessAction(3, {{33, 9, 0}})};
  EXPECT_EQ(shopAccess(twoSections), " = ") << "a side the game does not know shows no value";
}

TEST(CatalogLookups, TemplatesNamedByPages) {
  catalogFixture f;
  f.addItem(1001, "Blade", 5);
  f.addItem(1002, "Shadow", std::nullopt);
  // Only plain digits are accepted, though leading zeros are fine. 4294968297 is 2^32 + 1001, so a
  // parser that wrapped at 32 bits would wrongly find item 1001.
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"1001", 1001}, {"0001001", 1001}, {"1002", 0},  {"1003", 0},  {"", 0},           {"+1001", 0},
      {"-1001", 0},   {" 1001", 0},      {"1001 ", 0}, {"1001x", 0}, {"4294968297", 0}, {"abc", 0},
  };
  for (const auto& [text, id] : cases) {
    const Item* record = catalogTemplate(f.content, text);
    EXPECT_EQ(record ? record->ID : 0u, id) << '"' << text << '"';
  }
}

}  // namespace qv
