// The item icon images: the client's icon record converted on every request
// (the browser keeps it for a year, and an icon id never changes for a given
// client), or a placeholder tile for an icon the client lacks.
#include "assets/game_database.hpp"
#include "console/pages.hpp"
#include "geometry/scene_geometry.hpp"
#include "item_catalog/item_icons.hpp"
#include "web/page.hpp"
#include "world/state.hpp"

#include <memory>

namespace qv {

namespace {

void serveItemIcon(server* srv, const pageRequest& req, pageResponse& res) {
  const auto icon = decimalNumberOf(req.pathValue("icon"));
  if (!icon) {
    writeNotFound(res);
    return;
  }
  const gameDatabase* resources = srv->geometry ? &srv->geometry->database : nullptr;
  if (!resources || !resources->contains(resourceItemIcon, *icon)) {
    res.status = 200;
    res.setHeader("Content-Type", "image/svg+xml");
    res.body = std::string(missingItemIconSVG());
    return;
  }
  const auto record = resources->read(resourceItemIcon, *icon);
  if (!record) {
    writePlainError(res, 500, record.error().message());
    return;
  }
  auto png = transparentItemIcon(record->payload);
  if (!png) {
    writePlainError(res, 500, png.error().message());
    return;
  }
  res.setHeader("Content-Type", "image/png");
  res.setHeader("Cache-Control", "private, max-age=31536000, immutable");
  // Served under the conditional and range rules by the page adapter.
  res.representation = std::make_shared<const std::string>(std::move(*png));
  res.representationName = "icon.png";
}

}  // namespace

page itemIconPage() {
  return plainPage{[](server& s, const pageRequest& req, pageResponse& res) { serveItemIcon(&s, req, res); }};
}

}  // namespace qv
