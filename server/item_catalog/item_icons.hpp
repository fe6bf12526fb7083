#pragma once
// Item icon images. The client's resource database keeps each icon as a PNG
// whose pure green marks the background; browsers need that as transparency,
// so every icon is converted when it is asked for (the browser keeps it).
#include "task/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// Icons are small; a record that announces a larger image is refused before
// anything is decoded, so a damaged record cannot make us allocate much.
inline constexpr std::uint32_t maxItemIconSide = 1024;

// The icon PNG `png` decoded, copied into 8-bit RGBA without premultiplied
// alpha, every pixel of exactly red 0, green 255, blue 0 given alpha 0 (its
// colour kept), and encoded again as PNG. Fails with the decoder's or the
// encoder's error.
result<std::string> transparentItemIcon(std::string_view png);

// The image shown for an icon the resource database lacks: a 48 × 48 SVG
// tile with a question mark.
std::string_view missingItemIconSVG();

}  // namespace qv
