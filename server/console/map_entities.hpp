#pragma once
// The data behind the console's world map: the player feed's filter, and the
// NPC and warp markers of a viewport in world-map or playfield coordinates.
#include "console/forms.hpp"
#include "gamedata/load.hpp"
#include "gamedata/zone_links.hpp"
#include "task/error.hpp"
#include "web/map_player.hpp"
#include "world/zone_runtime.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct server;

// Markers are computed only for small viewports, and at most this many of
// each kind are answered.
inline constexpr double mapViewportLimit = 100'000;
inline constexpr double mapNPCViewLimit = 2'000;
inline constexpr double mapWarpViewLimit = 6'000;
inline constexpr std::size_t mapMarkerLimit = 5'000;

using mapPoint = std::array<double, 2>;

// The view a request draws: the world map, or one playfield in its own
// coordinates.
struct mapView {
  std::uint32_t playfield = 0;  // 0: the world map
  bool world() const { return playfield == 0; }
};

// The query of the markers feed, checked.
struct mapEntitiesQuery {
  double left = 0, bottom = 0, right = 0, top = 0;
  mapView view;
  bool npcs = false;
  bool warps = false;

  double width() const { return right - left; }
  double height() const { return top - bottom; }
  // The point exists and lies inside the viewport (edges included).
  bool visible(const std::optional<mapPoint>& p) const {
    return p && left <= (*p)[0] && (*p)[0] <= right && bottom <= (*p)[1] && (*p)[1] <= top;
  }
};

// Reads left, bottom, right, top, view, npcs and warps (first values): a
// viewport that is not four finite numbers with right > left and top >
// bottom, at most 100,000 wide and high, is "Invalid viewport"; a view that
// is neither "world" nor a decimal playfield id above 0 is "Invalid
// playfield".
result<mapEntitiesQuery> parseMapEntitiesQuery(const formValues& q);

// Where (x, z) of `playfield` lies in `view`: in the world view offset by
// the playfield's map offsets (none without offsets), in a playfield view
// only for that playfield.
std::optional<mapPoint> projectMapPoint(const gameContent& content, mapView view, std::uint32_t playfield, float x,
                                        float z);

struct mapMarker {
  std::string Name;
  mapPoint Point{};
  std::string Destination;         // left out when empty
  std::optional<mapPoint> Target;  // where a warp arrives
};

struct mapEntities {
  std::vector<mapMarker> npcs;
  std::vector<mapMarker> warps;
  bool limited = false;
};

// The doors and zone borders of the "target" links, playfields in id order,
// that lie in the viewport: at most 5,000, a further visible one only sets
// `limited`.
void collectMapWarps(const gameContent& content, const zoneLinkTable& links, const mapEntitiesQuery& q,
                     mapEntities& out);

// Collects the NPC markers of one zone after another into one map by NPC
// id: the living NPCs of an awake zone where they stand, those stored for a
// sleeping zone without waking it.
class zoneMapNPCs final : public zoneCommand {
 public:
  zoneMapNPCs(const gameContent& content, mapEntitiesQuery query) : content_(&content), query_(query) {}
  error execute(server& zone) override;
  std::map<std::uint32_t, mapMarker> markers;

 private:
  const gameContent* content_;
  mapEntitiesQuery query_;
};

// The markers of the query: NPCs asked of the zones (all of them for the
// world view, the playfield's own for a playfield view; the server's own
// state before the simulation starts) and warps from the links. Blocks.
result<mapEntities> readMapEntities(server& srv, const mapEntitiesQuery& q);

// {"npcs":[...],"warps":[...],"limited":...} and a line break, HTML-sensitive
// characters escaped.
std::string mapEntitiesJSON(const mapEntities& e);

// The player feed's rule: connected players, and the others too when
// `offline` is exactly "1"; the player whose id is exactly `character` in
// decimal always.
std::vector<mapPlayer> filterMapPlayers(std::vector<mapPlayer> players, const formValues& q);

}  // namespace qv
