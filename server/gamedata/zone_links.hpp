#pragma once
// The zone links: how playfields connect (doors, zone borders and the
// polygons behind them), one link set per client layout, read once from the
// asset tree's zone_links.yaml and read-only afterwards.
#include "assets/embedded_fs.hpp"
#include "gamedata/types.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::string_view zoneLinksPath = "zone_links.yaml";
// The set for clients of the later layout, and for code without a client.
inline constexpr std::string_view targetLinkSet = "target";
inline constexpr std::string_view originalLinkSet = "original";

struct zoneArrival {
  vec3 Position{};
  quaternion Rotation{};
};

struct zoneDoor {
  std::uint32_t ID = 0;
  vec3 Position{};
  quaternion Rotation{};          // the door faces along its rotated +z
  std::uint32_t Destination = 0;  // 0: none
  std::uint32_t DestinationDoor = 0;
  bool Shuttle = false;
  bool Return = false;
  std::vector<ItemRequirement> Requirements;
  std::string RefusalMessage;
  std::optional<zoneArrival> Arrival;
};

struct zoneWall {
  vec3 Start{}, End{};  // only x and z are used
  std::uint32_t Destination = 0;
  std::uint32_t DestinationIndex = 0;
  vec3 ArrivalStart{}, ArrivalEnd{};
};

struct zonePortal {
  std::vector<vec3> Polygon;  // only x and z are used
  std::uint32_t Destination = 0;
  std::uint32_t DestinationIndex = 0;
};

struct zoneLinks {
  std::vector<zoneDoor> Doors;  // in file order
  std::vector<zoneWall> Walls;
  std::vector<zonePortal> Portals;
};

// Link-set name → playfield → links.
using zoneLinkSet = std::map<std::uint32_t, zoneLinks>;
// A type of its own (not an alias) so that the zone state can hold it while
// naming it only by a declaration.
struct zoneLinkTable : std::map<std::string, zoneLinkSet, std::less<>> {
  using map::map;
};

// Reads zone_links.yaml at the root of the asset tree: exactly one YAML
// document, decoded strictly. A read error is returned as it is; a decoding
// error as "zone links: ...".
result<zoneLinkTable> readZoneLinks(const embeddedFS& assets);
result<zoneLinkTable> decodeZoneLinks(std::string_view text);

// The links of a playfield in a set; empty links for a missing set or playfield.
const zoneLinks& linksOf(const zoneLinkTable& table, std::string_view set, std::uint32_t playfield);

template <typename V>
void describe(V& v, zoneArrival& r) {
  v("position", r.Position)("rotation", r.Rotation);
}
template <typename V>
void describe(V& v, zoneDoor& r) {
  v("id", r.ID)("position", r.Position)("rotation", r.Rotation)("destination", r.Destination)(
      "destination_door", r.DestinationDoor)("shuttle", r.Shuttle)("return", r.Return)("requirements", r.Requirements)(
      "refusal_message", r.RefusalMessage)("arrival", r.Arrival);
}
template <typename V>
void describe(V& v, zoneWall& r) {
  v("start", r.Start)("end", r.End)("destination", r.Destination)("destination_index", r.DestinationIndex)(
      "arrival_start", r.ArrivalStart)("arrival_end", r.ArrivalEnd);
}
template <typename V>
void describe(V& v, zonePortal& r) {
  v("polygon", r.Polygon)("destination", r.Destination)("destination_index", r.DestinationIndex);
}
template <typename V>
void describe(V& v, zoneLinks& r) {
  v("doors", r.Doors)("walls", r.Walls)("portals", r.Portals);
}

}  // namespace qv
