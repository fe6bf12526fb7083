// The map imagery of the asset tree (maps/manifest.json and its tiles), as
// the status page's and the console's map script read it, against the map
// offsets of the game content.
#include "assets/embedded_fs.hpp"
#include "gamedata/load.hpp"
#include "support/shipped_content.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <string>

namespace qv {
namespace {

// The width and height in a PNG's header; zeros when it is no PNG.
std::pair<std::uint32_t, std::uint32_t> shippedTileSize(std::string_view png) {
  // The length test must come first: substr(12, 4) throws when the text is shorter than 12 bytes,
  // and be(20) reads up to byte 23, so 24 bytes are the least that can be examined.
  if (png.size() < 24 || !png.starts_with("\x89PNG\r\n\x1a\n") || png.substr(12, 4) != "IHDR") return {0, 0};
  const auto be = [&](std::size_t at) {
    std::uint32_t v = 0;
    // PNG stores its numbers with the high byte first, so the bytes 0, 0, 1, 0 give 256. The cast
    // to unsigned char matters where char is signed: a byte such as 0x80 would otherwise widen to
    // a negative number and set the upper bits of v.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be(16), be(20)};
}

// Checks one zoom level of the planet or of a zone: its grid arithmetic first, then each tile
// file. A failed ASSERT leaves only this function, so the caller still goes on to the next level.
void expectLevel(const embeddedFS& maps, const nlohmann::json& level, const std::string& where) {
  SCOPED_TRACE(where);
  const auto tileSize = level.at("tile_size").get<std::uint32_t>();
  const auto columns = level.at("columns").get<std::uint32_t>(), rows = level.at("rows").get<std::uint32_t>();
  const auto width = level.at("width").get<std::uint32_t>(), height = level.at("height").get<std::uint32_t>();
  EXPECT_EQ(level.at("rect"), nlohmann::json::array({0, 0, width, height}));
  // The image has to reach into the last column and row without passing them. With tiles of 256
  // and 3 columns, a width from 513 to 768 passes, while 512 would mean a column with nothing in
  // it.
  EXPECT_GT(width, (columns - 1) * tileSize);
  EXPECT_LE(width, columns * tileSize);
  EXPECT_GT(height, (rows - 1) * tileSize);
  EXPECT_LE(height, rows * tileSize);
  EXPECT_TRUE(level.at("order") == "column" || level.at("order") == "row");
  // Widening columns first makes the product a std::size_t instead of a 32-bit one that could
  // wrap.
  ASSERT_EQ(level.at("tiles").size(), std::size_t(columns) * rows);
  for (const auto& tile : level.at("tiles")) {
    auto png = maps.readFile(tile.get<std::string>());
    ASSERT_TRUE(png) << tile;
    // Edge tiles are held to the full square size too, even where the image covers only part of
    // them.
    EXPECT_EQ(shippedTileSize(*png), std::make_pair(tileSize, tileSize)) << tile;
  }
}

TEST(ShippedMaps, ManifestTilesAndOffsetsAgreeWithTheContent) {
  const embeddedFS maps = embeddedFiles().sub("assets").sub("maps");
  auto text = maps.readFile("manifest.json");
  ASSERT_TRUE(text) << text.error().message();
  const auto manifest = nlohmann::json::parse(*text);
  const MapCoordinateData& offsets = shippedContent().MapCoordinates;

  const auto& planet = manifest.at("planet");
  EXPECT_EQ(planet.at("bounds"), nlohmann::json(offsets.PlanetBounds));
  ASSERT_FALSE(planet.at("levels").empty());
  for (std::size_t i = 0; i < planet.at("levels").size(); ++i)
    expectLevel(maps, planet.at("levels")[i], "planet level " + std::to_string(i));

  // ids catches a zone listed twice; placed remembers the zones with an origin for the reverse
  // check after the loop.
  std::set<std::uint32_t> ids, placed;
  bool unplacedWithImagery = false, withoutImagery = false, withBoundary = false;
  for (const auto& zone : manifest.at("zones")) {
    const auto id = zone.at("id").get<std::uint32_t>();
    SCOPED_TRACE("zone " + std::to_string(id));
    EXPECT_TRUE(ids.insert(id).second);
    EXPECT_FALSE(shippedContent().Playfields.find(id) == shippedContent().Playfields.end()) << "not a playfield";
    EXPECT_FALSE(zone.at("name").get<std::string>().empty());
    EXPECT_GT(zone.at("width").get<double>(), 0);
    EXPECT_GT(zone.at("height").get<double>(), 0);
    // An origin marks a zone as placed on the planet map. It must equal the content's offset for
    // the same playfield.
    if (zone.contains("origin")) {
      // Imagery and markers use the same offsets.
      placed.insert(id);
      const auto offset = offsets.Playfields.find(id);
      // This has to be an ASSERT, because the next line dereferences the iterator.
      ASSERT_NE(offset, offsets.Playfields.end()) << "placed zone without a map offset";
      EXPECT_EQ(zone.at("origin"), nlohmann::json(offset->second));
    } else {
      unplacedWithImagery = unplacedWithImagery || !zone.at("levels").empty();
    }
    withoutImagery = withoutImagery || zone.at("levels").empty();
    withBoundary = withBoundary || zone.contains("boundary");
    for (std::size_t i = 0; i < zone.at("levels").size(); ++i)
      expectLevel(maps, zone.at("levels")[i], "level " + std::to_string(i));
  }
  // The other direction: a playfield with an offset needs a placed zone. Offsets for ids that the
  // content doesn't hold as playfields are passed over.
  for (const auto& [id, _] : offsets.Playfields) {
    if (shippedContent().Playfields.count(id)) {
      EXPECT_TRUE(placed.count(id)) << "mapped playfield " << id << " has no imagery";
    }
  }
  EXPECT_TRUE(unplacedWithImagery) << "a zone drawn only in its own view";
  EXPECT_TRUE(withoutImagery) << "a zone without imagery";
  EXPECT_TRUE(withBoundary);
  // Some playfield has no zone at all.
  EXPECT_LT(ids.size(), shippedContent().Playfields.size());

  auto icon = embeddedFiles().sub("assets").readFile("favicon.ico");
  ASSERT_TRUE(icon);
  // The length is given because the text starts with a NUL; built from the bare literal, the view
  // would be empty and match any file.
  EXPECT_TRUE(icon->starts_with(std::string_view("\0\0\1\0\1\0", 6)));
}

}  // namespace
}  // namespace qv
