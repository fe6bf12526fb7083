// The console map's query strings: the whole input is the query of the
// markers feed and of the player feed. An accepted viewport is finite,
// ordered and bounded; every marker answered lies inside it and there are
// never more than the limit; both answers are JSON without a raw "<", ">"
// or "&" and end with a line break; the player filter only drops players.
#include "fuzz_targets.hpp"

#include "console/forms.hpp"
#include "console/map_entities.hpp"
#include "web/map_player.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <string>

namespace qv {

namespace {

const gameContent& consoleQueryContent() {
  static const gameContent content = [] {
    gameContent c;
    c.Playfields[100].Name = "Field <one> & two";
    c.Playfields[200].Name = "Hall";
    c.MapCoordinates.Playfields[100] = {1000, -2000};
    c.MapCoordinates.Playfields[300] = {-5000, 5000};
    return c;
  }();
  return content;
}

// 6,400 doors on a 10-unit grid in playfield 100, a few in the others, and
// borders: enough to reach the marker limit in a large enough viewport.
const zoneLinkTable& consoleQueryLinks() {
  static const zoneLinkTable links = [] {
    zoneLinkTable t;
    auto& outer = t["target"][100];
    for (std::uint32_t i = 0; i < 6400; ++i) {
      zoneDoor d;
      d.ID = i;
      d.Position = {static_cast<float>(i % 80) * 10, 0, static_cast<float>(i / 80) * 10};
      d.Destination = i % 3 == 0 ? 0 : 200;
      d.DestinationDoor = i % 7;
      d.Return = i % 11 == 0;
      outer.Doors.push_back(d);
    }
    zoneWall w;
    w.End = {800, 0, 0};
    w.Destination = 300;
    outer.Walls.push_back(w);
    for (std::uint32_t i = 0; i < 7; ++i) {
      zoneDoor d;
      d.ID = i;
      d.Position = {static_cast<float>(i), 0, -static_cast<float>(i)};
      d.Destination = 100;
      d.DestinationDoor = i;
      t["target"][200].Doors.push_back(d);
    }
    t["target"][300].Walls.push_back(w);
    return t;
  }();
  return links;
}

void checkHTMLSafeJSON(const std::string& text) {
  if (text.empty() || text.back() != '\n') std::abort();
  if (text.find_first_of("<>&") != std::string::npos) std::abort();
  if (!nlohmann::json::accept(text)) std::abort();
}

void checkEntities(const formValues& q) {
  const auto parsed = parseMapEntitiesQuery(q);
  if (!parsed) {
    const std::string& why = parsed.error().message();
    if (why != "Invalid viewport" && why != "Invalid playfield") std::abort();
    return;
  }
  const mapEntitiesQuery& v = *parsed;
  for (const double x : {v.left, v.bottom, v.right, v.top}) {
    if (!std::isfinite(x)) std::abort();
  }
  if (!(v.right > v.left) || !(v.top > v.bottom) || v.width() > mapViewportLimit || v.height() > mapViewportLimit)
    std::abort();
  if (q.get("view") == "world" ? !v.view.world() : v.view.world()) std::abort();
  mapEntities out;
  if (v.warps) collectMapWarps(consoleQueryContent(), consoleQueryLinks(), v, out);
  if (out.warps.size() > mapMarkerLimit) std::abort();
  if (out.limited && out.warps.size() != mapMarkerLimit) std::abort();
  for (const mapMarker& m : out.warps) {
    if (!v.visible(m.Point)) std::abort();
    if (m.Destination.empty()) std::abort();
    if ((m.Destination == "Entry point" || m.Destination == "Dynamic destination") && m.Target) std::abort();
  }
  checkHTMLSafeJSON(mapEntitiesJSON(out));
}

void checkPlayers(const formValues& q) {
  std::vector<mapPlayer> all;
  const char* names[] = {"<img src=x onerror=alert(1)>", "a&b", "\xff\xfe", "quote\"back\\slash", "line\nbreak"};
  for (std::uint32_t i = 0; i < 10; ++i) {
    mapPlayer p;
    p.ID = i * 7 + 1;
    p.Name = names[i % 5];
    p.Title = names[(i + 2) % 5];
    p.Zone = "Field <one> & two";
    p.Connected = i % 3 == 0;
    p.Position = {static_cast<float>(i) * 1e20f, -0.0f, 1e-30f};
    if (i % 4 == 1) p.Entrance = mapEntrance{100, {1, 2, 3}};
    all.push_back(std::move(p));
  }
  const std::vector<mapPlayer> kept = filterMapPlayers(all, q);
  if (kept.size() > all.size()) std::abort();
  std::size_t at = 0;
  for (const mapPlayer& p : all) {
    const bool here = at < kept.size() && kept[at].ID == p.ID;
    if (p.Connected && !here) std::abort();
    if (here) ++at;
  }
  if (at != kept.size()) std::abort();  // in order, nothing added
  checkHTMLSafeJSON(mapPlayersDocument(kept));
}

}  // namespace

int fuzzConsoleQuery(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto q = formValues::parse(text);
  if (!q) std::abort();  // the lenient parse never fails
  checkEntities(*q);
  checkPlayers(*q);
  return 0;
}

}  // namespace qv
