#pragma once
// The world map widget that console pages embed (the map page, a player's
// teleport page) and the script that drives it, which the public status
// page uses too.
#include "console/html_writer.hpp"

#include <cstdint>
#include <string_view>

namespace qv {

// The widget's markup, centred on `character` (0: none); with a character it
// carries the form that teleports that player to a point picked on the map.
// Ends with the script element that loads admin/control-map.js.
void controlMap(htmlWriter& w, std::uint32_t character);

// The map script, served unchanged at admin/control-map.js and
// status/map.js; each map element chooses its variant.
std::string_view controlMapScript();

}  // namespace qv
