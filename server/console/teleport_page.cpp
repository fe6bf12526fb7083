// A player's teleport page and the move itself, both on the zone task that
// holds the player: the page shows the world map with the teleport form;
// the move goes to a playfield's spawn point or to a point picked on the
// map, in place when the player stays in its playfield, else through a
// reload of the client.
#include "console/forms.hpp"
#include "console/map_widget.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "gamedata/load.hpp"
#include "geometry/terrain.hpp"
#include "session/console_teleport.hpp"
#include "session/replacement.hpp"
#include "web/page.hpp"
#include "world/character_record.hpp"
#include "world/state.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cmath>

namespace qv {

namespace {

// A training playfield where many players arrive at once: consecutive
// characters land on four points 3 units apart, not inside each other.
constexpr std::uint32_t spreadPlayfield = 950;

void writeTeleportPage(server& zone, pageResponse& res, const pageRequest& req) {
  const std::shared_ptr<character> c = consolePlayer(zone, req, res);
  if (!c) return;
  const std::uint32_t id = c->id;
  pageResponse& page = res;
  page.status = 200;
  adminPageStart(page, zone.baseURL, "Teleport", sectionPlayers);
  htmlWriter w(page.body);
  w.print("<div class='map-page'><p><a href='admin/players/{}'>Back to player</a></p><h1>Teleport {}</h1>", id,
          c->name);
  if (queryValues(req).get("saved") == "1") w.raw("<p role='status'>Player teleported.</p>");
  controlMap(w, id);
  w.raw("</div>");
  adminPageEnd(page);
}

// A form value from the body, else from the query.
std::string teleportValue(const formValues& body, const formValues& query, std::string_view key) {
  if (body.has(key)) return std::string(body.get(key));
  return std::string(query.get(key));
}

std::optional<std::uint32_t> teleportNumber(std::string_view text) {
  std::uint32_t v = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<float> teleportCoordinate(std::string_view text) {
  float v = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

void writeTeleport(server& zone, pageResponse& res, const pageRequest& req) {
  const auto bodyForm = requestForm(req, {});
  if (!bodyForm) {
    writePlainError(res, 400, bodyForm.error().message());
    return;
  }
  const formValues query = queryValues(req);
  const gameContent& content = gameTables(zone);
  const auto p = teleportNumber(teleportValue(*bodyForm, query, "playfield"));
  const auto playfield = p ? content.Playfields.find(*p) : content.Playfields.end();
  if (playfield == content.Playfields.end() || playfield->second.Unavailable) {
    writePlainError(res, 400, "Unknown playfield");
    return;
  }
  const std::shared_ptr<character> live = consolePlayer(zone, req, res);
  if (!live) return;
  const std::uint32_t id = live->id;
  const statContent& tables = *zone.statTables;

  userData user = userDataOf(tables, *live);
  user.Playfield = *p;
  user.Position = playfield->second.Spawn;
  if (*p == spreadPlayfield) user.Position[2] += 3.0f * float((id - 1) % 4);
  const std::string xText = teleportValue(*bodyForm, query, "x");
  const std::string zText = teleportValue(*bodyForm, query, "z");
  if (!xText.empty() || !zText.empty()) {
    const auto x = teleportCoordinate(xText);
    const auto z = teleportCoordinate(zText);
    const terrain* ground = nullptr;
    if (zone.terrain) {
      const auto t = zone.terrain->find(*p);
      if (t != zone.terrain->end()) ground = &t->second;
    }
    if (!x || !z || !ground) {
      writePlainError(res, 400, "Map teleport requires outdoor terrain and valid X/Z coordinates");
      return;
    }
    const auto height = ground->elevation(*x, *z);
    if (!height) {
      writePlainError(res, 400, "Coordinates are outside this playfield's terrain");
      return;
    }
    user.Position = {*x, *height + 0.5f, *z};
    if (error err = validate(user, content)) {
      writePlainError(res, 400, err.message());
      return;
    }
  }
  user.Rotation = {0, 0, 0, 1};
  user.ReturnDoor.reset();

  const auto client = zone.clients.find(id);
  const bool loading = client != zone.clients.end() && client->second && client->second->loading;
  const error err =
      live->playfield == *p && !loading ? teleportWithinPlayfield(zone, *live, user) : updateUser(zone, user);
  if (err) {
    writePlainError(res, 500, err.message());
    return;
  }
  writeRedirect(req, res, fmt::format("{}admin/players/{}/teleport?saved=1", zone.baseURL, id), 303);
}

}  // namespace

page teleportPage() { return playerPage{writeTeleportPage}; }
page teleportPlayer() { return playerPage{writeTeleport}; }

}  // namespace qv
