#pragma once
// Writers of the binary geometry formats the server reads: terrain.bin,
// outdoor playfield records and their tilemaps, surfaces with kd-trees and
// collision model records. Used by the client data generator, the geometry
// tests and the benchmarks.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tools {

using point = std::array<float, 3>;

// --- byte helpers (little-endian) ---
void putU16(std::string& out, std::uint16_t v);
void putU32(std::string& out, std::uint32_t v);
void putI32(std::string& out, std::int32_t v);
void putF32(std::string& out, float v);

// --- terrain.bin ---
struct terrainGrid {
  std::uint32_t playfield = 0;
  std::uint16_t width = 0, height = 0, boundsWidth = 0, boundsHeight = 0;
  float spacing = 4, scale = 0.2f;
  std::vector<std::uint8_t> samples;  // (width + 1) × (height + 1), rows by z
};
std::string terrainFile(const std::vector<terrainGrid>& grids);

// --- outdoor playfield record (1000001) and its "CHGA" tilemap (1000009) ---
struct waterPolygon {
  std::uint32_t flags = 0;
  std::vector<point> vertices;
  std::vector<std::array<std::uint16_t, 3>> faces;
};
std::string playfieldRecord(std::uint32_t id, std::string_view name, std::uint32_t tilemap, std::uint32_t tilesPerCell,
                            std::uint32_t cells, const std::vector<waterPolygon>& water);
std::string outdoorTilemap(std::uint16_t width, std::uint16_t depth, float spacing);

// --- collision model (1010002) with an empty list ---
std::string modelRecord(std::int8_t b1, std::int8_t b3);

// --- surfaces (1000013) ---
struct surfaceMesh {
  std::vector<point> vertices;
  std::vector<std::array<std::uint32_t, 3>> triangles;
};
enum class vertexEncoding { f32, packed };
// One tree block: the triangles in groups of at most `groupSize` (≤ 999)
// under a kd-tree that splits at the median centroid of the longest axis;
// a triangle reaching both sides of a split is listed on both.
// Packed vertices are stored as u16 steps of 0.01 from the mesh's minimum.
std::string surfaceTreeBlock(const surfaceMesh& mesh, vertexEncoding encoding, int groupSize);
// The body: optional first and second tree blocks (empty = absent) and a
// portal block of `portalVertices` vertices (−1: none).
std::string surfaceBody(std::string_view first, std::string_view second, int portalVertices = -1);
// The record payload: the body's size, then the body deflated with zlib.
std::string surfacePayload(std::string_view body);

// --- dungeon ground tilemaps ("GNDA", 1000009) and room libraries (1000001) ---
// A PNG of width × depth pixels (libspng colour type and bit depth), rows packed.
std::string pngImage(std::uint32_t width, std::uint32_t depth, std::uint8_t colourType, std::uint8_t bitDepth,
                     const std::vector<std::uint8_t>& pixels);
// An 8-bit greyscale PNG of width × depth pixels, row by row.
std::string greyPNG(std::uint32_t width, std::uint32_t depth, const std::vector<std::uint8_t>& pixels);
// A chunk: tag, length (12-byte head + payload), version, payload, zero padding to 4.
std::string gndaChunk(std::string_view tag, std::uint32_t version, std::string_view payload);
struct dungeonGround {
  std::uint16_t width = 0, depth = 0;
  float spacing = 2, scale = 0.1f;
  std::vector<std::uint8_t> tiles, floors, ceilings;  // width × depth each; ceilings as recorded
  std::vector<std::uint16_t> heights;                 // one per tileset, tenths of a unit
  std::vector<std::array<std::uint8_t, 2>> tilesets;  // (a, b) per tileset; (0, 0) when shorter
  std::string irha;                                   // payload of the unused chunks
  bool taha = true;
  std::uint32_t xthaVersion = 2;
};
std::string dungeonTilemapRecord(const dungeonGround& g);
// Rewrites the total length word (offset 4) to the record's length.
void setRecordLength(std::string& record);

struct roomRecord {
  std::uint8_t flags = 0;  // bits 0-1 rotation; bit 7 adds 32 bytes after the doors
  std::array<std::uint16_t, 4> bounds{};
  point position{};
  std::vector<std::array<std::int16_t, 2>> doors;
  std::uint32_t lightmapSize = 4, lightmapFlag = 0;  // lightmapSize − 4 bytes follow when the flag is set
  std::uint32_t waterVolumes = 0;                    // each with three vertices and one face
  std::uint32_t objects = 0;
};
std::string roomRecordBytes(const roomRecord& r);
std::string roomLibraryRecord(std::uint32_t id, std::uint32_t tilemap, const std::vector<roomRecord>& rooms);

// --- the resource database (ResourceDatabase.idx and .dat) ---
struct resourceRecord {
  std::uint32_t type = 0;
  std::uint32_t id = 0;
  std::uint32_t format = 0;
  std::string payload;
};
struct resourceFiles {
  std::string index, data;
};
// The index and data files holding `records` in the given order.
resourceFiles resourceDatabase(const std::vector<resourceRecord>& records);

}  // namespace qv::tools
