// The console's world map: the page, the widget, the map script's routes
// and the two JSON feeds behind them.
#include "console/forms.hpp"
#include "console/map_entities.hpp"
#include "console/map_widget.hpp"
#include "console/page_frame.hpp"
#include "console/pages.hpp"
#include "web/admin_players.hpp"
#include "world/state.hpp"

namespace qv {

// Leaves the outer div open: the optional teleport form goes inside it, and the last write closes
// it after the canvas. Links are relative, so the embedding page needs the base element that
// adminPageStart writes.
void controlMap(htmlWriter& w, std::uint32_t character) {
  w.print(
      "<div data-world-map data-character='{}'><p><label>View <select data-map-view><option value='world'>Tessaly"
      "</option></select></label> <label>Find zone <select data-map-find><option value=''>Choose a zone</option>"
      "</select></label> <button type='button' data-map-zoom='1'>Zoom in</button> <button type='button' "
      "data-map-zoom='-1'>Zoom out</button> <button type='button' data-map-center>Center</button></p><p><label>"
      "<input type='checkbox' data-map-offline>Offline players</label><label><input type='checkbox' data-map-npcs>"
      "NPCs</label><label><input type='checkbox' data-map-warps checked>Warp zones</label></p><p data-map-status>"
      "Loading maps...</p><p data-map-location>Drag to pan. Pinch or scroll to zoom.</p>",
      character);
  // The form is written with its button disabled, its zone choice hidden and no values for x and
  // z, so it offers no teleport until a script fills it in.
  if (character != 0) {
    w.print(
        "<form method='post' action='admin/players/{}/teleport' data-map-teleport><label data-map-zone-choice hidden>"
        "Playfield <select name='playfield' required></select></label> <input type='hidden' name='x'><input "
        "type='hidden' name='z'><button disabled>Teleport here</button></form>",
        character);
  }
  // `defer` runs the script after the document is parsed, when the whole widget already exists.
  w.raw(
      "<canvas data-map-canvas width='1000' height='480' aria-label='World and player map'></canvas></div>"
      "<script src='admin/control-map.js' defer></script>");
}

namespace {

void serveMapPage(server* srv, const pageRequest&, pageResponse& res) {
  res.status = 200;
  adminPageStart(res, srv->baseURL, "Map", sectionMap);
  htmlWriter w(res.body);
  // The map-page class matches style rules in page_frame.cpp that stretch the canvas over the
  // remaining window height.
  w.raw("<div class='map-page'><h1>Map</h1>");
  controlMap(w, 0);
  w.raw("</div>");
  adminPageEnd(res);
}

void serveMapPlayers(server* srv, const pageRequest& req, pageResponse& res) {
  const formValues q = queryValues(req);
  // The player list is read before any header is set, so a failure can still be answered as a
  // plain error. Filtering happens here on the server; disconnected players that were not asked
  // for never reach the browser.
  auto players = adminPlayers(*srv);
  if (!players) {
    writePlainError(res, 500, players.error().message());
    return;
  }
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.setHeader("Cache-Control", "no-store");
  res.body = mapPlayersDocument(filterMapPlayers(std::move(*players), q));
}

void serveMapEntities(server* srv, const pageRequest& req, pageResponse& res) {
  // The checked query holds only numbers and flags, so the temporary form values may go away after
  // this line. A bad query is the client's fault and answers 400; a failed read below answers 500.
  const auto query = parseMapEntitiesQuery(queryValues(req));
  if (!query) {
    writePlainError(res, 400, query.error().message());
    return;
  }
  auto entities = readMapEntities(*srv, *query);
  if (!entities) {
    writePlainError(res, 500, entities.error().message());
    return;
  }
  res.status = 200;
  res.setHeader("Content-Type", "application/json");
  res.body = mapEntitiesJSON(*entities);
}

}  // namespace

page mapPage() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveMapPage(&s, req, res); }};
}

page mapPlayersFeed() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveMapPlayers(&s, req, res); }};
}

page mapEntitiesFeed() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveMapEntities(&s, req, res); }};
}

}  // namespace qv
