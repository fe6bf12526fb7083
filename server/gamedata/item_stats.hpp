#pragma once
// An item record's stats: (stat id, value) pairs in file order. In YAML each
// pair is a two-element flow sequence [name, value], the name coming from the
// built-in ItemStatNames table; stats without a name are written by number.
#include "task/error.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Only the loaders include yaml-cpp; the record needs the node type by name.
namespace YAML {
class Node;
}

namespace qv {

struct ItemStat {
  std::uint32_t ID = 0;
  std::uint32_t Value = 0;
  friend bool operator==(const ItemStat&, const ItemStat&) = default;
};

struct ItemStats {
  std::vector<ItemStat> Pairs;

  // Reads the YAML form; the errors name the node's line.
  error UnmarshalYAML(const YAML::Node& n);
  // The YAML form: a sequence of flow-style pairs, named where a name exists.
  result<YAML::Node> MarshalYAML() const;

  friend bool operator==(const ItemStats&, const ItemStats&) = default;
};

// The built-in stat names (91 rows) and their reverse.
const std::map<std::uint32_t, std::string>& ItemStatNames();
const std::map<std::string, std::uint32_t, std::less<>>& ItemStatIDs();

}  // namespace qv
