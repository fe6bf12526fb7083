/*
 * Loads the zone link sets through the strict YAML decoder and answers lookups by set name and
 * playfield. Loading runs from asset text to a plain map, whose sets are then moved into the
 * table.
 */
#include "gamedata/zone_links.hpp"

#include "gamedata/yaml_decode.hpp"

namespace qv {

result<zoneLinkTable> decodeZoneLinks(std::string_view text) {
  zoneLinkTable table;
  std::map<std::string, zoneLinkSet> sets;
  if (error e = decodeYAML(text, sets)) return std::unexpected(wrapf(e, "zone links: {}", e.message()));
  for (auto& [name, set] : sets) table.emplace(name, std::move(set));
  return table;
}

result<zoneLinkTable> readZoneLinks(const embeddedFS& assets) {
  auto text = assets.readFile(zoneLinksPath);
  if (!text) return std::unexpected(text.error());
  return decodeZoneLinks(*text);
}

const zoneLinks& linksOf(const zoneLinkTable& table, std::string_view set, std::uint32_t playfield) {
  // Static, so the reference returned for a missing entry stays valid after the call.
  static const zoneLinks none;
  const auto s = table.find(set);
  if (s == table.end()) return none;
  const auto p = s->second.find(playfield);
  return p == s->second.end() ? none : p->second;
}

}  // namespace qv
