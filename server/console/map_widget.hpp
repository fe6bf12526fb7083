#pragma once
// The world map widget that console pages embed (the map page, a player's
// teleport page). The script that drives it, which the public status page
// uses too, is the asset console/control-map.js.
#include "console/html_writer.hpp"

#include <cstdint>

namespace qv {

// The widget's markup, centred on `character` (0: none); with a character it
// carries the form that teleports that player to a point picked on the map.
// Ends with the script element that loads admin/control-map.js.
void controlMap(htmlWriter& w, std::uint32_t character);

}  // namespace qv
