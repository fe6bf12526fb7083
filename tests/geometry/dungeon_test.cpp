// Room libraries and their "GNDA" ground tilemaps.
#include "geometry/dungeon_library.hpp"
#include "geometry/dungeon_tilemap.hpp"

#include "geometry_writer.hpp"

#include <gtest/gtest.h>
#include <spng.h>

#include <cmath>
#include <functional>

namespace qv {
namespace {

// A 4 × 3 ground: tiles of type 1 except column 3 (none), floors rising by
// one step per column, ceiling values 240, two tilesets of heights 0 and 6.
tools::dungeonGround ground() {
  tools::dungeonGround g;
  g.width = 4;
  g.depth = 3;
  g.spacing = 2;
  g.scale = 0.5f;
  for (int z = 0; z < 3; ++z) {
    for (int x = 0; x < 4; ++x) {
      // Column 3 still gets a floor byte, so only the tile type 0 tells a reader that there is no
      // ground there. Room b of the library test depends on that.
      g.tiles.push_back(x == 3 ? 0 : 1);
      // Stored floors are steps of the scale. The bytes 10, 11, 12 and 13 at scale 0.5 give
      // heights 5, 5.5, 6 and 6.5 for columns 0 to 3, the numbers the height tests below expect.
      g.floors.push_back(std::uint8_t(10 + x));
      g.ceilings.push_back(240);
    }
  }
  // Tileset heights are stored in tenths: the 60 written here is read back as 6.
  g.heights = {0, 60};
  return g;
}

// Overwrites four bytes in place, lowest byte first, so version 2 becomes 02 00 00 00. The string
// keeps its size and its length word is not updated. The caller must make sure that at + 4 lies
// within the string.
void putWord(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// Round trip of the default ground. Scale and spacing are compared exactly because 0.5 and 2 have
// exact binary forms.
TEST(DungeonTilemap, Decodes) {
  auto m = decodeDungeonTilemap(tools::dungeonTilemapRecord(ground()));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->width, 4);
  EXPECT_EQ(m->depth, 3);
  EXPECT_EQ(m->spacing, 2);
  EXPECT_EQ(m->scale, 0.5f);
  EXPECT_EQ(m->tiles, ground().tiles);
  EXPECT_EQ(m->floors, ground().floors);
  EXPECT_EQ(m->ceilings, std::vector<std::uint8_t>(12, 16));  // 240 + 32, modulo 256
  ASSERT_EQ(m->tilesetHeights.size(), 2u);
  EXPECT_FLOAT_EQ(m->tilesetHeights[1], 6);
}

// Each case starts from a valid record and breaks one thing, either by editing the ground and
// writing the record again or by patching bytes. Whatever changes the size also sets the record
// length again. Without that, the length check in the header would fail first and hide the check
// under test.
TEST(DungeonTilemap, RecordEdgeCases) {
  using change = std::function<void(tools::dungeonGround&, std::string & record)>;
  // The record is written before a case's change runs, so an edit to the ground has no effect
  // until this is called.
  const auto rebuild = [](tools::dungeonGround& g, std::string& r) { r = tools::dungeonTilemapRecord(g); };
  // T is the number of tileset heights. The ground uses only tile types 0 and 1, so the many added
  // heights leave the tiles valid, and only the count is tested. The inner lambda copies n because
  // the outer parameter is gone by the time a case runs.
  const auto tilesets = [](std::size_t n) {
    return [n](tools::dungeonGround& g, std::string& r) {
      g.heights.assign(n, 10);
      r = tools::dungeonTilemapRecord(g);
    };
  };
  // Sets one tile byte and T together. The top bit does not count towards the type: 0x85 is type 5
  // and 0x80 is type 0. A type must be below T, so type 5 passes with T = 6 and fails with T = 5.
  const auto tileAt0 = [](std::uint8_t tile, std::size_t n) {
    return [tile, n](tools::dungeonGround& g, std::string& r) {
      g.tiles[0] = tile;
      g.heights.assign(n, 10);
      r = tools::dungeonTilemapRecord(g);
    };
  };
  // Swaps one whole chunk for other bytes; an empty string removes it. The tag has to occur in the
  // default record, as the position found is used directly. Keeping only the tag pointer is enough
  // because the callers pass string literals.
  const auto replaceChunk = [](const char* tag, std::string chunk) {
    return [tag, chunk](tools::dungeonGround& g, std::string& r) {
      r = tools::dungeonTilemapRecord(g);
      const std::size_t at = r.find(tag);
      // The chunk length is a 16-bit value, low byte first, right after the four-byte tag. The
      // casts to unsigned char keep bytes from 0x80 up from turning negative where char is signed.
      const std::size_t length =
          std::size_t(static_cast<unsigned char>(r[at + 4])) | std::size_t(static_cast<unsigned char>(r[at + 5])) << 8;
      // The stored length leaves out the padding, so it is rounded up to a multiple of 4 to remove
      // the padding too. A length of 13 gives (13 + 3) / 4 * 4 = 16.
      r.replace(at, (length + 3) / 4 * 4, chunk);
      tools::setRecordLength(r);
    };
  };
  const auto pngChunk = [](const char* tag, std::string png) { return tools::gndaChunk(tag, 1, png); };
  // Buffer sizes follow from the pixel formats: 4 × 3 pixels with three channels, 4 × 3 pixels
  // with two bytes each, and 3 × 3 pixels with one byte, which has the right format but the wrong
  // dimensions.
  const std::vector<std::uint8_t> rgb(4 * 3 * 3, 1), grey16(4 * 3 * 2, 1), small(3 * 3, 1);
  struct testCase {
    const char* name;
    change apply;
    // A message ending in ": " is compared as a prefix only, and any other one must match in full.
    std::string message;  // empty: decodes
  };
  // The first message covers the record's frame (tag, length word, version, least size), the
  // second the values inside the header.
  const std::string header = "invalid dungeon tilemap header", dims = "invalid dungeon tilemap dimensions or tilesets";
  const testCase cases[] = {
      {"length word one byte short", [](auto&, std::string& r) { putWord(r, 4, std::uint32_t(r.size() - 1)); }, header},
      {"version 2", [](auto&, std::string& r) { putWord(r, 8, 2); }, header},
      {"shorter than 26 bytes", [](auto&, std::string& r) { r.resize(25), tools::setRecordLength(r); }, header},
      {"another tag", [](auto&, std::string& r) { r[0] = 'C'; }, header},
      {"T = 128", tilesets(128), ""},
      {"T = 129", tilesets(129), dims},
      {"T = 0", tilesets(0), dims},
      {"width 0", [](auto&, std::string& r) { r[12] = r[13] = 0; }, dims},
      {"spacing 0", [&](auto& g, std::string& r) { g.spacing = 0, rebuild(g, r); }, dims},
      {"scale NaN", [&](auto& g, std::string& r) { g.scale = std::nanf(""), rebuild(g, r); }, dims},
      {"spacing infinite", [&](auto& g, std::string& r) { g.spacing = INFINITY, rebuild(g, r); }, dims},
      {"a tileset longer than the record",
       [&](auto& g, std::string& r) {
         g.tilesets = {{0, 0}, {255, 255}};
         rebuild(g, r);
         // 40 bytes still hold the 26 the header needs, and the length word is set again below.
         // The decoder therefore gets past the header and fails inside the tilesets.
         r.resize(40);
         tools::setRecordLength(r);
       },
       "truncated dungeon tileset"},
      {"tileset records skipped",
       [&](auto& g, std::string& r) {
         g.tilesets = {{2, 3}, {1, 0}};
         rebuild(g, r);
       },
       ""},
      {"chunk of length 13: one byte and three of padding",
       [&](auto& g, std::string& r) {
         // One payload byte after the 12-byte chunk header makes a length of 13, and the chunk
         // then takes 16 bytes. Decoding succeeds only if the reader skips the three padding bytes
         // before it looks for the next tag.
         g.irha = "x";
         rebuild(g, r);
       },
       ""},
      {"TAHA absent", [&](auto& g, std::string& r) { g.taha = false, rebuild(g, r); }, ""},
      {"XTHA version 1", [&](auto& g, std::string& r) { g.xthaVersion = 1, rebuild(g, r); },
       "invalid dungeon XTHA chunk"},
      {"IRHA missing", replaceChunk("IRHA", ""), "invalid dungeon XTHA chunk"},
      {"DHGA of version 2", replaceChunk("DHGA", tools::gndaChunk("DHGA", 2, "")), "invalid dungeon DHGA chunk"},
      {"DCGA missing", replaceChunk("DCGA", ""), "invalid dungeon DCGA chunk"},
      {"HCDA length beyond the record", replaceChunk("HCDA", tools::gndaChunk("HCDA", 1, "").replace(4, 1, "\xF0")),
       "invalid dungeon HCDA chunk"},
      {"HCDA length below 12", replaceChunk("HCDA", tools::gndaChunk("HCDA", 1, "").replace(4, 1, "\x0B")),
       "invalid dungeon HCDA chunk"},
      {"DCGA of other dimensions", replaceChunk("DCGA", pngChunk("DCGA", tools::greyPNG(3, 3, small))),
       "dungeon DCGA: dungeon grid dimensions do not match header"},
      {"DHGA in colour",
       replaceChunk("DHGA", pngChunk("DHGA", tools::pngImage(4, 3, SPNG_COLOR_TYPE_TRUECOLOR, 8, rgb))),
       "dungeon DHGA: dungeon grid is not 8-bit grayscale"},
      {"HCDA of 16-bit grey",
       replaceChunk("HCDA", pngChunk("HCDA", tools::pngImage(4, 3, SPNG_COLOR_TYPE_GRAYSCALE, 16, grey16))),
       "dungeon HCDA: dungeon grid is not 8-bit grayscale"},
      {"DCGA not a PNG", replaceChunk("DCGA", pngChunk("DCGA", "not a png image")), "dungeon DCGA: png: "},
      {"an extra byte after HSTA", [](auto&, std::string& r) { r += '\0', tools::setRecordLength(r); },
       "invalid dungeon tileset heights"},
      {"HSTA cut short", [](auto&, std::string& r) { r.pop_back(), tools::setRecordLength(r); },
       "invalid dungeon tileset heights"},
      {"HSTA of version 2", [](auto&, std::string& r) { putWord(r, r.size() - 8, 2); },
       "invalid dungeon tileset heights"},
      {"tile 0x85 with T = 6: type 5", tileAt0(0x85, 6), ""},
      {"tile 0x85 with T = 5", tileAt0(0x85, 5), "invalid dungeon tile type 5"},
      {"tile 0x80: type 0", tileAt0(0x80, 2), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ground and record for each case, so that no change carries over into the next one.
    tools::dungeonGround g = ground();
    std::string record = tools::dungeonTilemapRecord(g);
    c.apply(g, record);
    auto m = decodeDungeonTilemap(record);
    if (c.message.empty()) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a decoded value.
      EXPECT_TRUE(m) << m.error().message();
    } else if (c.message.ends_with(": ")) {
      // ASSERT leaves the test here, because error() may be called only when there is no value.
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().message().starts_with(c.message)) << m.error().message();
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.message);
    }
  }
}

TEST(DungeonTilemap, GroundHeight) {
  // Floors rise by 0.5 per column (10 + x steps of 0.5) and are level along z.
  auto m = decodeDungeonTilemap(tools::dungeonTilemapRecord(ground()));
  ASSERT_TRUE(m);
  struct testCase {
    const char* name;
    float x, z;
    float height;
  };
  // With spacing 2, cell i covers x from 2i to 2i + 2 and runs from the height of column i − 1 to
  // that of column i. So x = 3 is halfway through cell 1, between 5 and 5.5, which gives 5.25, and
  // x = 7 is halfway between 6 and 6.5, which gives 6.25. Past either edge the height stays that
  // of the edge column, even for a coordinate far too large for an int.
  const testCase cases[] = {
      // Column −1 reads column 0, so the first cell is flat along x.
      {"first cell, flat", 1, 1, 5},
      {"second cell start", 2, 1, 5},
      {"second cell middle", 3, 1.5f, 5.25f},
      {"exact middle diagonal", 3, 3, 5.25f},
      {"last column", 7, 5, 6.25f},
      {"beyond the +x edge: clamped", 9.5f, 1, 6.5f},
      {"far beyond the grid", 1e30f, 1e30f, 6.5f},
      {"below zero: clamped", -3, -3, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [h, n] = m->floor(c.x, 0, c.z);
    EXPECT_FLOAT_EQ(h, c.height);
    EXPECT_GT(n[1], 0);
  }
  // The normal of a slope along x tilts towards −x.
  const auto [h, n] = m->floor(3, 0, 1.5f);
  // The slope rises 0.5 over a cell of width 2, which is 0.25. The normal is (−0.25, 1, 0) divided
  // by its length √1.0625 ≈ 1.0307764, giving −0.2425356 and 0.9701425.
  EXPECT_NEAR(n[0], -0.2425356f, 1e-6);
  EXPECT_NEAR(n[1], 0.9701425f, 1e-6);
  EXPECT_EQ(n[2], 0);
  (void)m->floor(std::nanf(""), 0, 1);  // reads stay inside the grid (the sanitizers would tell)
}

// --- room libraries -------------------------------------------------------------

constexpr std::uint32_t libraryID = 7, groundID = 70;

// Decodes a library with a lookup that knows a single ground record. The lookup returns a view
// into the caller's string, which has to stay alive for the whole call.
result<dungeonLibrary> decodeLibrary(const std::string& record, const std::string& groundRecord) {
  return decodeDungeonLibrary(libraryID, record, [&](std::uint32_t id) -> result<std::string_view> {
    // For any other id the lookup fails, and the test with ground 71 expects exactly this message
    // back from the decoder.
    if (id != groundID) return std::unexpected(error("no such record"));
    return std::string_view(groundRecord);
  });
}

tools::roomRecord plainRoom() {
  tools::roomRecord r;
  // Bounds are x0, z0, x1, z1 in tiles with the ends excluded: this room has columns 0 and 1 and
  // rows 0 to 2.
  r.bounds = {0, 0, 2, 3};
  r.position = {10, 1, 10};
  return r;
}

TEST(DungeonLibrary, Decodes) {
  const std::string groundRecord = tools::dungeonTilemapRecord(ground());
  // Room a carries extra bytes, doors, a lightmap and objects at once. Rooms b and c are then read
  // at the right offsets only if the decoder works out each of those sizes correctly.
  tools::roomRecord a = plainRoom();
  a.flags = 0x82;  // rotation 2, 32 extra bytes
  a.doors = {{-1, 30}, {2, 7}};
  a.lightmapSize = 10;
  a.lightmapFlag = 1;
  a.objects = 2;
  tools::roomRecord b = plainRoom();
  b.bounds = {3, 0, 4, 3};  // only tiles of type 0
  b.waterVolumes = 1;
  tools::roomRecord c = plainRoom();
  c.bounds = {1, 1, 4, 3};
  c.lightmapFlag = 1;  // L = 4: no lightmap bytes
  // Bytes after the last room are accepted, unlike in a ground record, where one extra byte is an
  // error.
  auto lib = decodeLibrary(tools::roomLibraryRecord(libraryID, groundID, {a, b, c}) + "trailing", groundRecord);
  ASSERT_TRUE(lib) << lib.error().message();
  ASSERT_EQ(lib->rooms.size(), 3u);
  const dungeonRoom& r = lib->rooms[0];
  EXPECT_EQ(r.rotation, 2);
  EXPECT_EQ(r.position, (vec3{10, 1, 10}));
  EXPECT_EQ(r.doors, (std::vector<std::pair<std::int16_t, std::int16_t>>{{-1, 30}, {2, 7}}));
  EXPECT_FALSE(r.water);
  // minHeight is the lowest floor among the room's tiles that have a type: step 10 × 0.5 = 5 in
  // column 0.
  EXPECT_FLOAT_EQ(r.minHeight, 5);
  EXPECT_TRUE(lib->rooms[1].water);
  // No tile of this room has a type, so the minimum keeps its starting value of 65536.
  EXPECT_EQ(lib->rooms[1].minHeight, 65536);
  // Columns 1 to 3, of which column 3 does not count: step 11 × 0.5 = 5.5.
  EXPECT_FLOAT_EQ(lib->rooms[2].minHeight, 5.5f);
  EXPECT_EQ(lib->ground.width, 4);
}

TEST(DungeonLibrary, RecordEdgeCases) {
  const std::string groundRecord = tools::dungeonTilemapRecord(ground());
  const auto one = [](const tools::roomRecord& r) { return tools::roomLibraryRecord(libraryID, groundID, {r}); };
  // Takes a plain function pointer, so the lambdas handed in must not capture anything. A case
  // that needs more than a changed roomRecord patches the bytes afterwards.
  const auto with = [&](void (*f)(tools::roomRecord&)) {
    tools::roomRecord r = plainRoom();
    f(r);
    return one(r);
  };
  // Writes four bytes even where the field is narrower: the door count patched at room + 22 also
  // overwrites the first two bytes of the lightmap size at room + 24.
  const auto word = [&](std::size_t at, std::uint32_t v) {
    std::string s = one(plainRoom());
    putWord(s, at, v);
    return s;
  };
  // In a plain room the patched fields sit at +22 (door count), +24 (lightmap size L), +28
  // (lightmap flag F), +32 (water word) and +36 (object count), ending at byte 40. Doors or extra
  // bytes would shift them.
  constexpr std::size_t room = 52;  // the first room record follows the 13-word header
  struct testCase {
    const char* name;
    std::string record;
    std::string message;  // empty: decodes
  };
  const testCase cases[] = {
      {"minimal room record of 40 bytes", one(plainRoom()), ""},
      {"word 10 equals the library id", word(40, libraryID), "invalid dungeon room library 7"},
      {"word 0 not 8", word(0, 9), "invalid dungeon room library 7"},
      {"another library's id", word(4, 8), "invalid dungeon room library 7"},
      {"no rooms", word(48, 0), "invalid dungeon room library 7"},
      {"fewer than 34 bytes per room", word(48, 2), "invalid dungeon room library 7"},
      {"header cut short", one(plainRoom()).substr(0, 50), "invalid dungeon room library 7"},
      {"ground record missing", word(40, 71), "no such record"},
      {"door count beyond the end", word(room + 22, 100), "truncated dungeon room 0"},
      {"lightmap L = 4 with F = 1", with([](auto& r) { r.lightmapFlag = 1; }), ""},
      {"lightmap L = 3", with([](auto& r) { r.lightmapSize = 3; }), "invalid dungeon room lightmap 0"},
      {"lightmap L = 3 without F", word(room + 24, 3), "invalid dungeon room lightmap 0"},
      {"lightmap beyond the end",
       [&] {
         // The record is written with F = 0 and so carries no lightmap bytes. Setting F afterwards
         // promises bytes that are not there, and the decoder reports it at the water word, the
         // field that comes next.
         auto s = with([](auto& r) { r.lightmapSize = 1000; });
         putWord(s, room + 28, 1);
         return s;
       }(),
       "invalid dungeon room water 0"},
      {"extra bytes beyond the end", with([](auto& r) { r.flags = 0x80; }).substr(0, room + 24 + 20),
       "invalid dungeon room lightmap 0"},
      {"water word 1009: no water", word(room + 32, 1009), ""},
      {"water word 1010", word(room + 32, 1010), "invalid dungeon room water 0"},
      {"water word 0", word(room + 32, 0), "invalid dungeon room water 0"},
      {"water volumes beyond the end", word(room + 32, 1009 * 3), "invalid dungeon room water 0"},
      {"inside a water volume", with([](auto& r) { r.waterVolumes = 1; }).substr(0, room + 36 + 20),
       "dungeon room 0: unexpected end of data"},
      {"objects beyond the end", word(room + 36, 1), "dungeon room 0: unexpected end of data"},
      {"empty x range (2, 0, 2, 3)", with([](auto& r) {
         r.bounds = {2, 0, 2, 3};
       }),
       "invalid dungeon room bounds 0"},
      {"x1 = width", with([](auto& r) {
         r.bounds = {0, 0, 4, 3};
       }),
       ""},
      {"x1 beyond the width", with([](auto& r) {
         r.bounds = {0, 0, 5, 3};
       }),
       "invalid dungeon room bounds 0"},
      {"z1 beyond the depth", with([](auto& r) {
         r.bounds = {0, 0, 4, 4};
       }),
       "invalid dungeon room bounds 0"},
      {"nonfinite position", with([](auto& r) { r.position[1] = INFINITY; }), "nonfinite dungeon room position 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lib = decodeLibrary(c.record, groundRecord);
    if (c.message.empty()) {
      EXPECT_TRUE(lib) << lib.error().message();
      continue;
    }
    ASSERT_FALSE(lib);
    EXPECT_EQ(lib.error().message(), c.message);
  }
  // The cut leaves the room's 36 bytes up to the water word's end and 20 bytes more, so the record
  // ends inside the volume. The table compared the text; here the error must also still be
  // recognised as dungeonRecordEnd() despite the "dungeon room 0" prefix.
  auto cut = decodeLibrary(with([](auto& r) { r.waterVolumes = 1; }).substr(0, room + 36 + 20), groundRecord);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(is(cut.error(), dungeonRecordEnd()));
}

}  // namespace
}  // namespace qv
