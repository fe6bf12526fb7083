/*
 * Turns single values into emitter output, the leaf step under the header's templates; item stats
 * go through a node of their own, and a failure there is returned before the emitter is touched.
 */
#include "gamedata/yaml_encode.hpp"

#include "gamedata/item_stats.hpp"
#include "gamedata/types.hpp"

#include <fmt/core.h>

namespace qv {

void encodeValue(YAML::Emitter& out, bool v) { out << (v ? "true" : "false"); }

void encodeValue(YAML::Emitter& out, float v) { out << fmt::format("{}", v); }

void encodeValue(YAML::Emitter& out, double v) { out << fmt::format("{}", v); }

void encodeValue(YAML::Emitter& out, const std::string& v) { out << YAML::DoubleQuoted << v; }

void encodeValue(YAML::Emitter& out, const sharedText& v) { encodeValue(out, v.str()); }

error encodeValue(YAML::Emitter& out, const ItemStats& v) {
  auto node = v.MarshalYAML();
  if (!node) return node.error();
  out << *node;
  return {};
}

}  // namespace qv
