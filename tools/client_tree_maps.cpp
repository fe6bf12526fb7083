/*
 * Draws the game maps as PNG tiles and describes them in a JSON manifest, working from a YAML list
 * of zones and a planet rectangle. generateMaps parses every zone first, because the planet
 * pictures are painted from the zones, and then draws the planet levels and each zone's own
 * levels. Both go through drawLevel, which makes a canvas, lets the caller's paint function fill
 * it, cuts it into tile files and hands back the manifest entry. World coordinates grow upward
 * while pixel rows grow downward, so the painters flip the vertical axis. Bad input or a failed
 * write ends the run with an exception.
 */
#include "client_tree_maps.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry_writer.hpp"

namespace qv::tools {

namespace fs = std::filesystem;

namespace {

using rgb = std::array<std::uint8_t, 3>;

// One zoom step. parseLevels admits only a positive scale and a nonzero tile size, and drawLevel
// relies on that when it divides by the tile size.
struct mapLevel {
  double pixelsPerUnit = 0;
  std::uint32_t tileSize = 0;
  bool columnOrder = false;
};

struct mapZone {
  std::uint32_t id = 0;
  std::string name;
  // The corner with the lowest coordinates, in world units. Without it the zone is left out of the
  // planet pictures but still gets its own levels.
  std::optional<std::array<double, 2>> origin;
  std::array<double, 2> size{};
  std::vector<std::array<double, 2>> boundary;
  rgb colour{};
  std::vector<mapLevel> levels;
};

// An image being drawn, one RGB triple per pixel; (0, 0) is the top left.
struct canvas {
  std::uint32_t width, height;
  std::vector<std::uint8_t> pixels;
  canvas(std::uint32_t w, std::uint32_t h, rgb fill) : width(w), height(h) {
    pixels.reserve(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < std::size_t(w) * h; ++i) pixels.insert(pixels.end(), fill.begin(), fill.end());
  }
  void set(std::int64_t x, std::int64_t y, rgb c) {
    // Pixels outside the image are dropped, so painters may pass shapes that reach past the edges.
    // The coordinates are signed so that a negative one is caught here instead of wrapping to a
    // large index.
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    std::copy(c.begin(), c.end(), pixels.begin() + std::ptrdiff_t((std::size_t(y) * width + std::size_t(x)) * 3));
  }
  // Fills the pixel rectangle [x0, x1) × [y0, y1) and outlines it in `edge`.
  void box(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, rgb fill, rgb edge) {
    // x1 and y1 are exclusive, so the right and bottom outlines lie at x1 - 1 and y1 - 1. An empty
    // or reversed range draws nothing, and a box one pixel wide is all edge.
    for (std::int64_t y = y0; y < y1; ++y)
      for (std::int64_t x = x0; x < x1; ++x) set(x, y, x == x0 || y == y0 || x == x1 - 1 || y == y1 - 1 ? edge : fill);
  }
};

rgb shade(rgb c, double f) {
  rgb out;
  // Factors above 1 can overshoot a byte, so the clamp must come before the cast: 255 × 1.25 =
  // 318.75 becomes 255, while 100 × 1.25 gives 125.
  for (std::size_t i = 0; i < 3; ++i) out[i] = std::uint8_t(std::clamp(c[i] * f, 0.0, 255.0));
  return out;
}

rgb parseColour(const YAML::Node& n) {
  const std::string text = n.as<std::string>();
  // Checked up front because stoi alone would accept signs, leading spaces and trailing junk.
  if (text.size() != 6 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    throw std::runtime_error("maps: a colour is RRGGBB: " + text);
  rgb c;
  for (std::size_t i = 0; i < 3; ++i) c[i] = std::uint8_t(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return c;
}

std::vector<mapLevel> parseLevels(const YAML::Node& list) {
  std::vector<mapLevel> levels;
  for (const auto& l : list) {
    // Any order other than "column", or none at all, means row order.
    mapLevel level{l["pixels_per_unit"].as<double>(), l["tile_size"].as<std::uint32_t>(),
                   l["order"] && l["order"].as<std::string>() == "column"};
    // Written as a negated comparison so that NaN is refused too.
    if (!(level.pixelsPerUnit > 0) || level.tileSize == 0)
      throw std::runtime_error("maps: a level needs a scale and a tile size");
    levels.push_back(level);
  }
  return levels;
}

// A number as the manifest writes it: whole numbers without a fraction.
nlohmann::ordered_json number(double v) {
  // Below 9e15 a double still holds each whole number exactly and the cast fits 64 bits, so 512.0
  // is written as 512. Larger values and fractions stay doubles.
  if (v == std::floor(v) && std::abs(v) < 9e15) return std::int64_t(v);
  return v;
}
template <std::size_t N>
nlohmann::ordered_json numbers(const std::array<double, N>& values) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const double v : values) out.push_back(number(v));
  return out;
}

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing flushes the buffer, so the check after it also catches a write that fails late.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Draws one level of an area `units` wide and high with `paint` (which
// draws the whole level image), cuts it into tiles under maps/`folder`/ and
// answers the level's manifest entry.
template <typename Paint>
nlohmann::ordered_json drawLevel(const fs::path& maps, const std::string& folder, const mapLevel& level,
                                 std::array<double, 2> units, rgb background, Paint paint) {
  // Rounded up so a partly covered last pixel is kept: 1000.5 units at 0.5 pixels per unit is
  // 500.25, hence 501 pixels.
  const auto width = std::uint32_t(std::ceil(units[0] * level.pixelsPerUnit));
  const auto height = std::uint32_t(std::ceil(units[1] * level.pixelsPerUnit));
  // Rounds up to whole tiles: 501 pixels with 256-pixel tiles give (501 + 255) / 256 = 2 columns.
  const std::uint32_t columns = (width + level.tileSize - 1) / level.tileSize;
  const std::uint32_t rows = (height + level.tileSize - 1) / level.tileSize;
  // The canvas is padded to whole tiles so that each tile is cut at full size. In the example it
  // is 512 wide, and the last 11 columns keep the background unless paint reaches them.
  canvas image(columns * level.tileSize, rows * level.tileSize, background);
  paint(image);
  nlohmann::ordered_json tiles = nlohmann::ordered_json::array();
  const auto tile = [&](std::uint32_t c, std::uint32_t r) {
    std::vector<std::uint8_t> pixels;
    for (std::uint32_t y = 0; y < level.tileSize; ++y) {
      // Start of row y of this tile in the packed RGB data. For tile column 1, row 0, y = 2 in a
      // 512-wide image with 256-pixel tiles: (2 × 512 + 256) × 3 = 3840.
      const auto at =
          image.pixels.begin() +
          std::ptrdiff_t(((std::size_t(r) * level.tileSize + y) * image.width + std::size_t(c) * level.tileSize) * 3);
      pixels.insert(pixels.end(), at, at + std::ptrdiff_t(level.tileSize) * 3);
    }
    const std::string name = folder + "/" + std::to_string(c) + "_" + std::to_string(r) + ".png";
    writeFile(maps / name, pngImage(level.tileSize, level.tileSize, 2, 8, pixels));
    tiles.push_back(name);
  };
  // The order of these calls is the order of the names in the manifest. For 2 × 2 tiles, column
  // order lists 0_0, 0_1, 1_0, 1_1 and row order 0_0, 1_0, 0_1, 1_1; the file names are column
  // then row either way.
  if (level.columnOrder) {
    for (std::uint32_t c = 0; c < columns; ++c)
      for (std::uint32_t r = 0; r < rows; ++r) tile(c, r);
  } else {
    for (std::uint32_t r = 0; r < rows; ++r)
      for (std::uint32_t c = 0; c < columns; ++c) tile(c, r);
  }
  nlohmann::ordered_json out;
  // These are the sizes before padding, so a reader can tell the drawn area from the filler in the
  // last tiles.
  out["rect"] = {0, 0, width, height};
  out["tile_size"] = level.tileSize;
  out["columns"] = columns;
  out["rows"] = rows;
  out["width"] = width;
  out["height"] = height;
  out["order"] = level.columnOrder ? "column" : "row";
  out["tiles"] = tiles;
  return out;
}

// A 16 × 16 icon: a lantern-coloured diamond on a dark square, as an ICO
// file holding one PNG image.
std::string favicon() {
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Doubling the coordinates centres the diamond between pixels 7 and 8, as an even width
      // needs. In row 7 it spans x = 2 to 13.
      const bool lamp = std::abs(2 * x - 15) + std::abs(2 * y - 15) <= 12;
      const std::array<std::uint8_t, 4> c = lamp ? std::array<std::uint8_t, 4>{0xf4, 0xb9, 0x42, 0xff}
                                                 : std::array<std::uint8_t, 4>{0x1d, 0x3b, 0x53, 0xff};
      pixels.insert(pixels.end(), c.begin(), c.end());
    }
  }
  const std::string png = pngImage(16, 16, 6, 8, pixels);
  std::string ico;
  // ICO numbers are little-endian, low byte first.
  const auto u16 = [&](std::uint32_t v) { ico += char(v & 0xFF), ico += char((v >> 8) & 0xFF); };
  const auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
  u16(0), u16(1), u16(1);                                            // reserved, icon, one image
  ico += char(16), ico += char(16), ico += char(0), ico += char(0);  // 16 × 16, no palette
  // The PNG starts at byte 22, after the 6-byte header and the single 16-byte directory entry.
  u16(1), u16(32), u32(std::uint32_t(png.size())), u32(22);          // planes, bits, size, offset
  return ico + png;
}

}  // namespace

void generateMaps(const fs::path& description, const fs::path& root) {
  YAML::Node doc;
  try {
    doc = YAML::LoadFile(description.string());
  } catch (const std::exception& e) {
    throw std::runtime_error("maps: " + description.string() + ": " + e.what());
  }
  const fs::path maps = root / "maps";
  // Clears tiles of zones or levels that are no longer described. It comes after loading, so a
  // description that cannot be loaded leaves the earlier maps in place.
  fs::remove_all(maps);

  std::vector<mapZone> zones;
  for (const auto& z : doc["zones"]) {
    mapZone zone;
    zone.id = z["id"].as<std::uint32_t>();
    zone.name = z["name"].as<std::string>();
    if (z["origin"]) zone.origin = z["origin"].as<std::array<double, 2>>();
    zone.size = z["size"].as<std::array<double, 2>>();
    if (z["boundary"]) zone.boundary = z["boundary"].as<std::vector<std::array<double, 2>>>();
    zone.colour = parseColour(z["colour"]);
    zone.levels = parseLevels(z["levels"]);
    zones.push_back(std::move(zone));
  }

  const auto bounds = doc["planet"]["bounds"].as<std::array<double, 4>>();  // left, bottom, right, top
  // A positive extent both ways also gives each planet level at least one tile.
  if (!(bounds[2] > bounds[0] && bounds[3] > bounds[1])) throw std::runtime_error("maps: empty planet bounds");
  const rgb sea = parseColour(doc["planet"]["colour"]);
  nlohmann::ordered_json manifest;
  manifest["planet"]["bounds"] = numbers(bounds);
  manifest["planet"]["levels"] = nlohmann::ordered_json::array();
  const auto planetLevels = parseLevels(doc["planet"]["levels"]);
  for (std::size_t i = 0; i < planetLevels.size(); ++i) {
    const mapLevel& level = planetLevels[i];
    manifest["planet"]["levels"].push_back(
        drawLevel(maps, "planet/" + std::to_string(i), level, {bounds[2] - bounds[0], bounds[3] - bounds[1]}, sea,
                  [&](canvas& image) {
                    // The placed zones as plain fields; north (high z) is up.
                    for (const mapZone& zone : zones) {
                      if (!zone.origin) continue;
                      const double k = level.pixelsPerUnit;
                      // Edges are rounded outward, so a zone smaller than a pixel still shows.
                      // Where zones overlap, the later one in the list wins.
                      const auto x0 = std::int64_t(std::floor(((*zone.origin)[0] - bounds[0]) * k));
                      const auto x1 = std::int64_t(std::ceil(((*zone.origin)[0] + zone.size[0] - bounds[0]) * k));
                      // The zone's top edge is measured down from the planet's top. With top 1000,
                      // origin 200, height 300 and scale 0.5, the rows run from (1000 - 200 - 300)
                      // × 0.5 = 250 to (1000 - 200) × 0.5 = 400.
                      const auto y0 = std::int64_t(std::floor((bounds[3] - (*zone.origin)[1] - zone.size[1]) * k));
                      const auto y1 = std::int64_t(std::ceil((bounds[3] - (*zone.origin)[1]) * k));
                      image.box(x0, y0, x1, y1, zone.colour, shade(zone.colour, 0.6));
                    }
                  }));
  }

  manifest["zones"] = nlohmann::ordered_json::array();
  for (const mapZone& zone : zones) {
    nlohmann::ordered_json z;
    z["id"] = zone.id;
    z["name"] = zone.name;
    if (zone.origin) z["origin"] = numbers(*zone.origin);
    z["width"] = number(zone.size[0]);
    z["height"] = number(zone.size[1]);
    if (!zone.boundary.empty()) {
      z["boundary"] = nlohmann::ordered_json::array();
      for (const auto& p : zone.boundary) z["boundary"].push_back(numbers(p));
    }
    z["levels"] = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < zone.levels.size(); ++i) {
      const mapLevel& level = zone.levels[i];
      z["levels"].push_back(drawLevel(maps, "zones/" + std::to_string(zone.id) + "/" + std::to_string(i), level,
                                      zone.size, shade(zone.colour, 0.6), [&](canvas& image) {
                                        // The field with a grid line every 100 units.
                                        const double k = level.pixelsPerUnit;
                                        // Covers just the unpadded area, so the darker background
                                        // remains only in the padding.
                                        image.box(0, 0, std::int64_t(std::ceil(zone.size[0] * k)),
                                                  std::int64_t(std::ceil(zone.size[1] * k)), zone.colour,
                                                  shade(zone.colour, 0.5));
                                        const rgb grid = shade(zone.colour, 1.25);
                                        // Lines start at 100 and stop short of the far edge: a
                                        // 250-unit zone gets them at 100 and 200. The inner loop
                                        // skips the first and last pixels to spare the outline.
                                        for (double u = 100; u < zone.size[0]; u += 100)
                                          for (std::int64_t y = 1; y + 1 < std::int64_t(zone.size[1] * k); ++y)
                                            image.set(std::int64_t(u * k), y, grid);
                                        // Heights count from the bottom edge, so in a zone 250
                                        // high at scale 1 the line for 100 lands on row 150.
                                        for (double u = 100; u < zone.size[1]; u += 100)
                                          for (std::int64_t x = 1; x + 1 < std::int64_t(zone.size[0] * k); ++x)
                                            image.set(x, std::int64_t((zone.size[1] - u) * k), grid);
                                      }));
    }
    manifest["zones"].push_back(std::move(z));
  }
  // Written after the tiles it names; their paths are relative to the maps directory.
  writeFile(maps / "manifest.json", manifest.dump() + "\n");
  writeFile(root / "favicon.ico", favicon());
}

}  // namespace qv::tools
