/*
 * Turns a viewport request into the markers drawn on the console's map and writes them as JSON.
 * parseMapEntitiesQuery checks the request, then readMapEntities passes a zoneMapNPCs command
 * through the zones and walks the link table for warps. Both kinds of marker go through
 * projectMapPoint and then the query's visible test, so they share one coordinate system and one
 * rule for edges. filterMapPlayers stands apart from that path: it thins out the list of the
 * separate player feed.
 */
#include "console/map_entities.hpp"

#include "simulation/zone_population.hpp"
#include "web/admin_players.hpp"
#include "web/map_player.hpp"
#include "world/state.hpp"
#include "world/world_runtime.hpp"
#include "world/world_services.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <memory>

#include <fmt/core.h>

namespace qv {

namespace {

// from_chars takes no leading plus sign, so one is dropped first. It does accept "inf" and "nan",
// and it stops without an error at the first character it cannot use; the finite test and the
// end-pointer test cover these. "+12.5" gives 12.5, while "12px" and "inf" give nothing.
std::optional<double> mapNumber(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> mapPlayfieldOf(std::string_view text) {
  // Ten digits keep v at or below 9,999,999,999, well inside 64 bits, so the range test below sees
  // the true value: "4294967295" passes, "4294967296" is refused. Zero is refused because mapView
  // uses it for the world map.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v == 0 || v > 0xFFFF'FFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// A playfield missing from the content keeps its number behind an empty name: 4242 gives "
// (4242)".
std::string destinationName(const gameContent& content, std::uint32_t playfield) {
  const auto found = content.Playfields.find(playfield);
  return fmt::format("{} ({})", found == content.Playfields.end() ? std::string() : found->second.Name, playfield);
}

// One door or border offered as a warp marker, in its own playfield's
// coordinates.
struct offeredWarp {
  std::string name;
  float x = 0, z = 0;
  std::uint32_t destination = 0;
  bool returns = false;
  std::optional<std::array<float, 2>> arrival;
};

void offerWarp(const gameContent& content, const mapEntitiesQuery& q, std::uint32_t playfield, offeredWarp w,
               mapEntities& out) {
  const auto point = projectMapPoint(content, q.view, playfield, w.x, w.z);
  // Visibility is tested before the limit, so `limited` is set only when a marker that would have
  // been drawn is dropped.
  if (!q.visible(point)) return;
  if (out.warps.size() >= mapMarkerLimit) {
    out.limited = true;
    return;
  }
  mapMarker m;
  m.Name = std::move(w.name);
  m.Point = *point;
  // A return door gets this fixed text whatever its destination, and neither it nor a warp with
  // destination 0 gets a target.
  if (w.returns) {
    m.Destination = "Entry point";
  } else if (w.destination == 0) {
    m.Destination = "Dynamic destination";
  } else {
    m.Destination = destinationName(content, w.destination);
    // The arrival is in the destination's coordinates, so it is projected with that playfield's
    // id. In a playfield view this yields a target only when the warp leads back into the same
    // playfield. The target is not tested against the viewport and may lie outside it.
    if (w.arrival) m.Target = projectMapPoint(content, q.view, w.destination, (*w.arrival)[0], (*w.arrival)[1]);
  }
  out.warps.push_back(std::move(m));
}

// Writes the shortest decimal text that reads back as the same double, with a point as separator
// whatever the locale.
void appendMapNumber(std::string& out, double v) { fmt::format_to(std::back_inserter(out), "{}", v); }

void appendMarkers(std::string& out, const std::vector<mapMarker>& markers) {
  out += '[';
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const mapMarker& m = markers[i];
    if (i > 0) out += ',';
    out += "{\"name\":";
    out += jsonString(m.Name);
    out += ",\"point\":[";
    appendMapNumber(out, m.Point[0]);
    out += ',';
    appendMapNumber(out, m.Point[1]);
    out += ']';
    if (!m.Destination.empty()) {
      out += ",\"destination\":";
      out += jsonString(m.Destination);
    }
    if (m.Target) {
      out += ",\"target\":[";
      appendMapNumber(out, (*m.Target)[0]);
      out += ',';
      appendMapNumber(out, (*m.Target)[1]);
      out += ']';
    }
    out += '}';
  }
  out += ']';
}

}  // namespace

result<mapEntitiesQuery> parseMapEntitiesQuery(const formValues& q) {
  mapEntitiesQuery out;
  const auto left = mapNumber(q.get("left"));
  const auto bottom = mapNumber(q.get("bottom"));
  const auto right = mapNumber(q.get("right"));
  const auto top = mapNumber(q.get("top"));
  if (!left || !bottom || !right || !top) return fail(errorf("Invalid viewport"));
  out.left = *left;
  out.bottom = *bottom;
  out.right = *right;
  out.top = *top;
  // Written as negations so that an overflowing difference is refused too.
  if (!(out.right > out.left) || !(out.top > out.bottom) || !(out.width() <= mapViewportLimit) ||
      !(out.height() <= mapViewportLimit))
    return fail(errorf("Invalid viewport"));
  const std::string_view view = q.get("view");
  // "world" leaves the view's playfield at its default of 0, which mapView reads as the world map.
  if (view != "world") {
    const auto playfield = mapPlayfieldOf(view);
    if (!playfield) return fail(errorf("Invalid playfield"));
    out.view.playfield = *playfield;
  }
  out.npcs = q.get("npcs") == "1";
  out.warps = q.get("warps") == "1";
  return out;
}

std::optional<mapPoint> projectMapPoint(const gameContent& content, mapView view, std::uint32_t playfield, float x,
                                        float z) {
  if (!view.world()) {
    if (playfield != view.playfield) return std::nullopt;
    return mapPoint{x, z};
  }
  const auto& offsets = content.MapCoordinates.Playfields;
  const auto found = offsets.find(playfield);
  if (found == offsets.end()) return std::nullopt;
  // The coordinates are widened to double before the offset is added: x 12.5 with an offset of
  // 1000 lands at 1012.5.
  return mapPoint{static_cast<double>(x) + found->second[0], static_cast<double>(z) + found->second[1]};
}

void collectMapWarps(const gameContent& content, const zoneLinkTable& links, const mapEntitiesQuery& q,
                     mapEntities& out) {
  const auto set = links.find("target");
  if (set == links.end()) return;
  for (const auto& [playfield, own] : set->second) {
    for (const zoneDoor& door : own.Doors) {
      offeredWarp w{door.Return ? "Return door" : "Door",
                    door.Position[0],
                    door.Position[2],
                    door.Destination,
                    door.Return,
                    std::nullopt};
      // A door's own arrival point wins. Otherwise the door it leads to is looked up by ID among
      // the destination's doors and its position is used; if none matches, the marker is still
      // offered, without an arrival.
      if (door.Arrival) {
        w.arrival = std::array<float, 2>{door.Arrival->Position[0], door.Arrival->Position[2]};
      } else {
        for (const zoneDoor& other : linksOf(links, "target", door.Destination).Doors) {
          if (other.ID == door.DestinationDoor) {
            w.arrival = std::array<float, 2>{other.Position[0], other.Position[2]};
            break;
          }
        }
      }
      offerWarp(content, q, playfield, std::move(w), out);
    }
    // A border is a line, so its marker sits at the midpoint and its arrival at the midpoint of
    // the arrival line: from x 0, z 100 to x 40, z 300 gives x 20, z 200.
    for (const zoneWall& wall : own.Walls) {
      offeredWarp w{"Zone border",
                    (wall.Start[0] + wall.End[0]) / 2,
                    (wall.Start[2] + wall.End[2]) / 2,
                    wall.Destination,
                    false,
                    std::array<float, 2>{(wall.ArrivalStart[0] + wall.ArrivalEnd[0]) / 2,
                                         (wall.ArrivalStart[2] + wall.ArrivalEnd[2]) / 2}};
      offerWarp(content, q, playfield, std::move(w), out);
    }
  }
}

// The same object runs in zone after zone, so `markers` builds up between calls. If an NPC id
// turns up twice, insert_or_assign keeps the marker found last.
error zoneMapNPCs::execute(server& zone) {
  if (zone.populations && !zone.populationLoaded) {
    return visitDormantNPCs(zone, [this, &zone](std::uint32_t id, std::string_view name, bool alive, const vec3& p) {
      if (!alive) return;
      const auto point = projectMapPoint(*content_, query_.view, zone.playfield, p[0], p[2]);
      if (query_.visible(point)) markers.insert_or_assign(id, mapMarker{std::string(name), *point, {}, std::nullopt});
    });
  }
  // Awake: the living NPCs where they stand now.
  for (const auto& [id, c] : zone.characters) {
    if (!c || !c->npc || c->health == 0) continue;
    const auto point = projectMapPoint(*content_, query_.view, c->playfield, c->position[0], c->position[2]);
    if (query_.visible(point)) markers.insert_or_assign(id, mapMarker{c->name, *point, {}, std::nullopt});
  }
  return {};
}

result<mapEntities> readMapEntities(server& srv, const mapEntitiesQuery& q) {
  mapEntities out;
  const gameContent& content = gameTables(srv);
  // A viewport over the limit in either direction skips the NPCs without setting `limited`. At
  // 3,000 by 1,000 the NPC list stays empty, while warps, allowed up to 6,000, are still
  // collected.
  if (q.npcs && q.width() <= mapNPCViewLimit && q.height() <= mapNPCViewLimit) {
    auto command = std::make_shared<zoneMapNPCs>(content, q);
    if (const auto world = srv.world) {
      auto zones = snapshot(*world);
      if (!zones) return fail(zones.error());
      // If the playfield has no zone in the snapshot, nothing is left to ask and the answer has no
      // NPCs, which is not an error.
      if (!q.view.world()) {
        // Only the playfield's own zone is asked.
        std::erase_if(zones->zones, [&q](const auto& z) { return z.first != q.view.playfield; });
      }
      if (error err = observeEveryZone(*zones, command)) return fail(err);
    } else if (error err = command->execute(srv)) {
      return fail(err);
    }
    out.npcs.reserve(std::min(command->markers.size(), mapMarkerLimit));
    // The map is ordered by id, so the lowest ids are kept when there are too many. The test comes
    // before the push: exactly 5,000 markers leave `limited` false, and the 5,001st sets it.
    for (auto& [id, m] : command->markers) {
      if (out.npcs.size() == mapMarkerLimit) {
        out.limited = true;
        break;
      }
      out.npcs.push_back(std::move(m));
    }
  }
  if (q.warps && q.width() <= mapWarpViewLimit && q.height() <= mapWarpViewLimit && srv.zoneLinks) {
    collectMapWarps(content, *srv.zoneLinks, q, out);
  }
  return out;
}

std::string mapEntitiesJSON(const mapEntities& e) {
  std::string out = "{\"npcs\":";
  appendMarkers(out, e.npcs);
  out += ",\"warps\":";
  appendMarkers(out, e.warps);
  out += e.limited ? ",\"limited\":true}\n" : ",\"limited\":false}\n";
  return out;
}

std::vector<mapPlayer> filterMapPlayers(std::vector<mapPlayer> players, const formValues& q) {
  if (q.get("offline") == "1") return players;
  const std::string_view character = q.get("character");
  // Ids are compared as text, so "7" keeps a disconnected player 7, while "07" or an empty value
  // matches nobody.
  std::erase_if(players, [character](const mapPlayer& p) { return !p.Connected && character != std::to_string(p.ID); });
  return players;
}

}  // namespace qv
