/*
 * Turns in-memory geometry into the little-endian byte strings of the client's data files;
 * failures surface as std::runtime_error and the functions share no state. A surface mesh goes
 * through treeBuilder into surfaceTreeBlock, is framed by surfaceBody and deflated by
 * surfacePayload. Dungeon ground takes another path: its tile, floor and ceiling bytes become grey
 * PNGs, which gndaChunk wraps for dungeonTilemapRecord. The finished payloads meet in
 * resourceDatabase, which lays them end to end and builds an index of their offsets.
 */
#include "geometry_writer.hpp"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace qv::tools {

// Shifts rather than a memory copy fix the byte order, so the output does not depend on the host:
// 1009 (0x03F1) becomes F1 03.
void putU16(std::string& out, std::uint16_t v) {
  out += char(v & 0xFF);
  out += char(v >> 8);
}
void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}
void putI32(std::string& out, std::int32_t v) { putU32(out, std::uint32_t(v)); }
// Writes the exact bit pattern of the float, so no precision is lost and no text formatting is
// involved.
void putF32(std::string& out, float v) { putU32(out, std::bit_cast<std::uint32_t>(v)); }

// Samples sit on grid corners, so each side has one more than its width, which itself includes two
// padding cells: 10 cells give a width of 12 and 13 × 13 = 169 samples. The index i runs fastest,
// giving row after row of constant j.
terrainGrid squareTerrain(std::uint32_t playfield, std::uint16_t cells, float spacing, float scale,
                          const std::function<std::uint8_t(int i, int j)>& sample) {
  terrainGrid g;
  g.playfield = playfield;
  g.width = g.height = std::uint16_t(cells + 2);
  g.boundsWidth = g.boundsHeight = cells;
  g.spacing = spacing;
  g.scale = scale;
  for (int j = 0; j <= g.height; ++j) {
    for (int i = 0; i <= g.width; ++i) g.samples.push_back(sample(i, j));
  }
  return g;
}

std::string terrainFile(const std::vector<terrainGrid>& grids) {
  std::string out = "QVTERR02";
  putU32(out, std::uint32_t(grids.size()));
  for (const auto& g : grids) {
    // The samples are written without a length, so their number has to follow from width and
    // height alone; a wrong count would shift the position of the grids behind it.
    if (g.samples.size() != (std::size_t(g.width) + 1) * (std::size_t(g.height) + 1)) {
      throw std::runtime_error("terrain grid " + std::to_string(g.playfield) + " has the wrong number of samples");
    }
    putU32(out, g.playfield);
    putU16(out, g.width);
    putU16(out, g.height);
    putU16(out, g.boundsWidth);
    putU16(out, g.boundsHeight);
    putF32(out, g.spacing);
    putF32(out, g.scale);
    out.append(g.samples.begin(), g.samples.end());
  }
  return out;
}

std::string playfieldRecord(std::uint32_t id, std::string_view name, std::uint32_t tilemap, std::uint32_t tilesPerCell,
                            std::uint32_t cells, const std::vector<waterPolygon>& water) {
  std::string out;
  putU32(out, 8);
  putU32(out, id);
  // Cutting at 31 bytes leaves at least one terminating zero in the fixed 32-byte field, even for
  // a long name.
  std::string padded(name.substr(0, 31));
  padded.resize(32, '\0');
  out += padded;
  putU32(out, tilemap);
  putU32(out, tilesPerCell);
  putU32(out, cells);
  for (std::uint32_t c = 0; c < cells; ++c) putU32(out, 0);  // no objects in any cell
  // Polygons vary in length, so each list is preceded by its count. Face indices are written as
  // given; outdoorPlayfield checks them against the vertices beforehand.
  putU32(out, std::uint32_t(water.size()));
  for (const auto& p : water) {
    putU32(out, p.flags);
    putU32(out, std::uint32_t(p.vertices.size()));
    for (const auto& v : p.vertices) {
      for (float f : v) putF32(out, f);
    }
    putU32(out, std::uint32_t(p.faces.size()));
    for (const auto& f : p.faces) {
      for (auto i : f) putU16(out, i);
    }
  }
  return out;
}

std::string outdoorTilemap(std::uint16_t width, std::uint16_t depth, float spacing) {
  std::string out = "CHGA";
  out.append(8, '\0');
  putU16(out, width);
  putU16(out, depth);
  putF32(out, spacing);
  return out;
}

// The result is 40 bytes: 32 zeros, the count word, then four single bytes with b1 at offset 37
// and b3 at offset 39.
std::string modelRecord(std::int8_t b1, std::int8_t b3) {
  std::string out(32, '\0');
  putU32(out, 1009);  // (n + 1) × 1009 with n = 0
  out += char(0);
  out += char(b1);
  out += char(0);
  out += char(b3);
  return out;
}

namespace {

// The width depends on the number of indexable items, not on the value, so it is the same for a
// whole list and needs no marker in the output. A limit of 255 gives one byte, 256 gives two and
// 65536 gives four.
void putIndex(std::string& out, std::uint32_t v, std::size_t limit) {
  if (limit < 256) {
    out += char(v);
  } else if (limit < 65536) {
    putU16(out, std::uint16_t(v));
  } else {
    putU32(out, v);
  }
}

// Either a leaf, with at least one group and no children, or an inner node, with both children and
// no groups. writeNode relies on this to tell them apart.
struct buildNode {
  float split = 0;
  std::int32_t axis = 0;
  std::vector<std::uint32_t> groups;
  std::unique_ptr<buildNode> below, above;
};

// Collects the groups while the nodes are being built: a node refers to a group by its position in
// `groups`, so the order must not change afterwards. The mesh is held by reference and must
// outlive the builder.
struct treeBuilder {
  const surfaceMesh& mesh;
  std::size_t groupSize;
  std::vector<std::vector<std::uint32_t>> groups;  // triangle indices per group
  int nodes = 0;

  point centroid(std::uint32_t t) const {
    point c{};
    for (auto v : mesh.triangles[t]) {
      for (int a = 0; a < 3; ++a) c[a] += mesh.vertices[v][a] / 3;
    }
    return c;
  }

  // Cuts the list into groups of at most groupSize. A list that build could not split may need
  // several: 2500 triangles at 999 per group give 999, 999 and 502.
  std::unique_ptr<buildNode> leaf(const std::vector<std::uint32_t>& tris) {
    auto n = std::make_unique<buildNode>();
    ++nodes;
    for (std::size_t i = 0; i < tris.size(); i += groupSize) {
      n->groups.push_back(std::uint32_t(groups.size()));
      groups.emplace_back(tris.begin() + std::ptrdiff_t(i),
                          tris.begin() + std::ptrdiff_t(std::min(tris.size(), i + groupSize)));
    }
    return n;
  }

  // Takes the list by value because it sorts it in place. Straddling triangles are copied to both
  // sides, so the lists may shrink slowly; the depth limit of 40 bounds the recursion.
  std::unique_ptr<buildNode> build(std::vector<std::uint32_t> tris, int depth) {
    if (tris.size() <= groupSize || depth >= 40) return leaf(tris);
    point lo{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    point hi{-lo[0], -lo[1], -lo[2]};
    for (auto t : tris) {
      const point c = centroid(t);
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], c[a]);
        hi[a] = std::max(hi[a], c[a]);
      }
    }
    // Splits along the axis on which the centroids spread widest; on a tie the lower axis wins.
    int axis = 0;
    for (int a = 1; a < 3; ++a) {
      if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
    }
    std::sort(tris.begin(), tris.end(), [&](auto x, auto y) { return centroid(x)[axis] < centroid(y)[axis]; });
    // The upper median: with four triangles this is the centroid at sorted position 2. It only
    // chooses the plane; the sides are decided by the triangles' full extents below.
    const float split = centroid(tris[tris.size() / 2])[axis];
    // The queries descend into one side only when the query lies wholly on
    // it, so a triangle that reaches both sides is listed on both.
    std::vector<std::uint32_t> below, above;
    for (auto t : tris) {
      float lo = std::numeric_limits<float>::max(), hi = -lo;
      for (auto v : mesh.triangles[t]) {
        lo = std::min(lo, mesh.vertices[v][axis]);
        hi = std::max(hi, mesh.vertices[v][axis]);
      }
      // The two tests together lose no triangle, since one that fails the first has hi >= lo >=
      // split. With a split at 5, an extent of 2 to 5 goes to both sides and one of 5 to 8 only
      // above.
      if (lo < split) below.push_back(t);
      if (hi >= split) above.push_back(t);
    }
    // If one side is empty or still holds the full list, splitting again would make no progress,
    // so the rest becomes a leaf with as many groups as it needs.
    if (below.empty() || above.empty() || below.size() == tris.size() || above.size() == tris.size()) return leaf(tris);
    auto n = std::make_unique<buildNode>();
    ++nodes;
    n->split = split;
    n->axis = axis;
    n->below = build(std::move(below), depth + 1);
    n->above = build(std::move(above), depth + 1);
    return n;
  }
};

// Writes in preorder, the lower side first. A group count of zero marks an inner node whose two
// subtrees follow directly, so no child offsets are stored.
void writeNode(std::string& out, const buildNode& n, std::size_t groupCount) {
  putF32(out, n.split);
  putI32(out, n.axis);
  putU32(out, std::uint32_t(n.groups.size()));
  if (!n.groups.empty()) {
    for (auto g : n.groups) putIndex(out, g, groupCount);
    return;
  }
  writeNode(out, *n.below, groupCount);
  writeNode(out, *n.above, groupCount);
}

}  // namespace

std::string surfaceTreeBlock(const surfaceMesh& mesh, vertexEncoding encoding, int groupSize) {
  if (mesh.vertices.empty() || mesh.triangles.empty()) throw std::runtime_error("a surface tree needs triangles");
  // A group size of zero would keep the loop in leaf from ever advancing.
  if (groupSize < 1 || groupSize > 999) throw std::runtime_error("group size must be 1 to 999");
  treeBuilder b{mesh, std::size_t(groupSize), {}, 0};
  std::vector<std::uint32_t> all(mesh.triangles.size());
  std::iota(all.begin(), all.end(), 0u);
  // The tree has to be built before anything is written, because the header holds its group and
  // node counts.
  const auto root = b.build(std::move(all), 0);

  // The explicit length keeps the terminating zero as the eleventh byte; without it the string
  // would end before that zero.
  std::string out("KDTreeFile\0", 11);
  putI32(out, std::int32_t(b.groups.size()));
  putI32(out, b.nodes);
  putI32(out, 3);
  putI32(out, std::int32_t(mesh.vertices.size()));
  if (encoding == vertexEncoding::f32) {
    // This value stands where the packed form puts its origin's x, so it tells the two encodings
    // apart. That is why the packed branch refuses an origin with exactly this x.
    putF32(out, -99999.0f);
    // Coordinates are stored by axis: all x values, then all y, then all z. The packed branch uses
    // the same order.
    for (int a = 0; a < 3; ++a) {
      for (const auto& v : mesh.vertices) putF32(out, v[a]);
    }
  } else {
    // The smallest value on each axis, so that the offsets from it are never negative and fit an
    // unsigned number.
    point origin = mesh.vertices[0];
    for (const auto& v : mesh.vertices) {
      for (int a = 0; a < 3; ++a) origin[a] = std::min(origin[a], v[a]);
    }
    if (origin[0] == -99999.0f) throw std::runtime_error("packed vertices cannot start at x = -99999");
    for (float f : origin) putF32(out, f);
    for (int a = 0; a < 3; ++a) {
      for (const auto& v : mesh.vertices) {
        // Positions become whole steps of 0.01 from the origin: 12.34 with an origin of 10 is
        // stored as 234. Sixteen bits therefore cover about 655.35 units per axis, and a larger
        // mesh is refused rather than wrapped.
        const double steps = std::round((double(v[a]) - origin[a]) / double(0.01f));
        if (steps < 0 || steps > 65535) throw std::runtime_error("mesh too large for packed vertices");
        putU16(out, std::uint16_t(steps));
      }
    }
  }
  for (const auto& g : b.groups) {
    // Three minima followed by three maxima, starting inverted so that the first vertex replaces
    // them. They come from the mesh's unrounded vertices in both encodings.
    std::array<float, 6> bounds{std::numeric_limits<float>::max(),  std::numeric_limits<float>::max(),
                                std::numeric_limits<float>::max(),  -std::numeric_limits<float>::max(),
                                -std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()};
    for (auto t : g) {
      for (auto v : mesh.triangles[t]) {
        for (int a = 0; a < 3; ++a) {
          bounds[a] = std::min(bounds[a], mesh.vertices[v][a]);
          bounds[a + 3] = std::max(bounds[a + 3], mesh.vertices[v][a]);
        }
      }
    }
    putI32(out, std::int32_t(g.size()));
    for (float f : bounds) putF32(out, f);
    for (auto t : g) {
      for (auto v : mesh.triangles[t]) putIndex(out, v, mesh.vertices.size());
    }
  }
  writeNode(out, *root, b.groups.size());
  return out;
}

// Each tree block is preceded by its length, so an empty one is just a zero word. A negative
// portalVertices means no portal section, which differs from a portal with zero vertices.
std::string surfaceBody(std::string_view first, std::string_view second, int portalVertices) {
  std::string out;
  for (auto tree : {first, second}) {
    putU32(out, std::uint32_t(tree.size()));
    out += tree;
  }
  if (portalVertices < 0) {
    putU32(out, 0);
  } else {
    // Four vertices need 12 × 4 + 16 = 64 zero bytes, and the stored length is 68 because it also
    // counts the vertex count word. Zero vertices still take 8 bytes, for a length of 12.
    const std::size_t bytes = portalVertices > 0 ? 12 * std::size_t(portalVertices) + 16 : 8;
    putU32(out, std::uint32_t(4 + bytes));
    putI32(out, portalVertices);
    out.append(bytes, '\0');
  }
  return out;
}

std::string surfacePayload(std::string_view body) {
  // compressBound gives the worst case, so the buffer cannot prove too small. compress2 then
  // replaces `size` with the real length, to which the string is trimmed.
  uLongf size = compressBound(uLong(body.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(body.data()),
                uLong(body.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("zlib deflate failed");
  }
  packed.resize(size);
  std::string out;
  // The uncompressed size goes first, since the zlib stream itself does not record it.
  putU32(out, std::uint32_t(body.size()));
  return out + packed;
}

std::string greyPNG(std::uint32_t width, std::uint32_t depth, const std::vector<std::uint8_t>& pixels) {
  if (pixels.size() != std::size_t(width) * depth)
    throw std::runtime_error("grey image has the wrong number of pixels");
  return pngImage(width, depth, SPNG_COLOR_TYPE_GRAYSCALE, 8, pixels);
}

// The pixels must already be laid out as PNG rows for the given colour type and bit depth, because
// SPNG_FMT_PNG converts nothing.
std::string pngImage(std::uint32_t width, std::uint32_t depth, std::uint8_t colourType, std::uint8_t bitDepth,
                     const std::vector<std::uint8_t>& pixels) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) throw std::runtime_error("png: cannot create an encoder");
  // Makes the encoder collect its output in memory; spng_get_png_buffer below depends on it.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = depth;
  ihdr.bit_depth = bitDepth;
  ihdr.color_type = colourType;
  int rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0) rc = spng_encode_image(ctx.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) throw std::runtime_error(std::string("png: ") + spng_strerror(rc));
  std::size_t size = 0;
  void* buffer = spng_get_png_buffer(ctx.get(), &size, &rc);
  if (!buffer) throw std::runtime_error(std::string("png: ") + spng_strerror(rc));
  std::string out(static_cast<const char*>(buffer), size);
  // spng hands over ownership of the buffer, which was allocated with malloc, so it is copied and
  // then released here rather than with the context.
  std::free(buffer);
  return out;
}

// The length counts the 12 header bytes, which assumes a four-character tag, but not the padding.
// A payload of 5 bytes is given length 17 and three zeros, making 20 bytes; the outer % 4 avoids
// padding an already aligned chunk.
std::string gndaChunk(std::string_view tag, std::uint32_t version, std::string_view payload) {
  std::string out(tag);
  putU32(out, std::uint32_t(12 + payload.size()));
  putU32(out, version);
  out += payload;
  out.append((4 - out.size() % 4) % 4, '\0');
  return out;
}

std::string dungeonTilemapRecord(const dungeonGround& g) {
  std::string out = "GNDA";
  putU32(out, 0);  // the length, set below
  putU32(out, 1);
  putU16(out, g.width);
  putU16(out, g.depth);
  putF32(out, g.spacing);
  putF32(out, g.scale);
  putU16(out, std::uint16_t(g.heights.size()));
  out.append(2 * g.heights.size(), '\0');
  for (std::size_t i = 0; i < g.heights.size(); ++i) {
    // A height without a matching tileset gets two zero counts and no data. Counts of 2 and 1 are
    // followed by 34 × 2 + 2 × 1 = 70 zero bytes.
    const auto ab = i < g.tilesets.size() ? g.tilesets[i] : std::array<std::uint8_t, 2>{};
    out += char(ab[0]);
    out += char(ab[1]);
    out.append(34 * std::size_t(ab[0]) + 2 * std::size_t(ab[1]), '\0');
  }
  out += gndaChunk("DCGA", 1, greyPNG(g.width, g.depth, g.tiles));
  out += gndaChunk("DHGA", 1, greyPNG(g.width, g.depth, g.floors));
  out += gndaChunk("HCDA", 1, greyPNG(g.width, g.depth, g.ceilings));
  out += gndaChunk("IRHA", 1, g.irha);
  if (g.taha) out += gndaChunk("TAHA", 1, "");
  out += gndaChunk("XTHA", g.xthaVersion, "");
  // Written by hand because its length differs from gndaChunk's: it counts the heights alone, so
  // three heights give 6 rather than 18, and no padding follows.
  out += "HSTA";
  putU32(out, std::uint32_t(2 * g.heights.size()));
  putU32(out, 1);
  for (auto h : g.heights) putU16(out, h);
  // Has to come after the last append, as it stores the size the record has at this moment.
  setRecordLength(out);
  return out;
}

// Overwrites bytes 4 to 7 with the total size, tag and length field included. The caller must have
// reserved those four bytes, or other data is replaced.
void setRecordLength(std::string& record) {
  std::string length;
  putU32(length, std::uint32_t(record.size()));
  record.replace(4, 4, length);
}

std::string roomRecordBytes(const roomRecord& r) {
  std::string out;
  out += char(r.flags);
  out += char(0);
  for (auto b : r.bounds) putU16(out, b);
  for (float f : r.position) putF32(out, f);
  putU16(out, std::uint16_t(r.doors.size()));
  for (const auto& d : r.doors) {
    putU16(out, std::uint16_t(d[0]));
    putU16(out, std::uint16_t(d[1]));
  }
  // The top flag bit announces 32 further bytes, so flag and data must appear together.
  // roomLibrary keeps only the two rotation bits and never sets it.
  if (r.flags & 0x80) out.append(32, '\0');
  putU32(out, r.lightmapSize);
  putU32(out, r.lightmapFlag);
  // The stored size includes the flag word just written, so a size of 100 leaves 96 bytes. The
  // test for at least 4 prevents the unsigned subtraction from wrapping to a huge length.
  if (r.lightmapFlag != 0 && r.lightmapSize >= 4) out.append(r.lightmapSize - 4, '\0');
  // The count is stored as (n + 1) × 1009, as in modelRecord: no volumes give 1009, two give 3027.
  // Each volume then takes 54 bytes.
  putU32(out, (r.waterVolumes + 1) * 1009);
  for (std::uint32_t w = 0; w < r.waterVolumes; ++w) {
    putU32(out, 0);
    putU32(out, 3);
    out.append(36, '\0');
    putU32(out, 1);
    out.append(6, '\0');
  }
  putU32(out, r.objects);
  out.append(44 * std::size_t(r.objects), '\0');
  return out;
}

// Shares the field order of playfieldRecord, but leaves the name blank, sets the tiles per cell to
// zero and puts the room count where the cell count stands.
std::string roomLibraryRecord(std::uint32_t id, std::uint32_t tilemap, const std::vector<roomRecord>& rooms) {
  std::string out;
  putU32(out, 8);
  putU32(out, id);
  out.append(32, '\0');
  putU32(out, tilemap);
  putU32(out, 0);
  putU32(out, std::uint32_t(rooms.size()));
  for (const auto& r : rooms) out += roomRecordBytes(r);
  return out;
}

// --- the resource database ---

// The data file: each record is a 34-byte header and its payload. The header
// holds the marker 0xFA 0xFA, the total length L + 22 and L + 12, then type,
// id and L (L counts the bytes after it), type and id again and the format
// word; all little-endian.
// The index: a 72-byte header, the offset of the first block at 72, then a
// chain of blocks. A block holds the next block's offset, 4 unused bytes, the
// entry count, 8 unused bytes and 12-byte entries (data offset little-endian,
// type and id big-endian).
resourceFiles resourceDatabase(const std::vector<resourceRecord>& records) {
  constexpr std::size_t entriesPerBlock = 8;
  // Only the type and id in the index are big-endian, so the shared little-endian writers do not
  // fit them.
  const auto putBE = [](std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out += char((v >> (8 * i)) & 0xFF);
  };
  const auto setLE = [](std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
  };
  resourceFiles files;
  std::string& data = files.data;
  std::vector<std::uint32_t> offsets;
  // Records keep the caller's order and are neither sorted nor checked for duplicates; `offsets`
  // runs parallel to them for the index below.
  for (const auto& r : records) {
    if (data.size() > 0xFFFFFFFFull) throw std::runtime_error("resource database too large for 32-bit offsets");
    offsets.push_back(std::uint32_t(data.size()));
    if (r.payload.size() > 0xFFFFFFFFull - 34) throw std::runtime_error("payload too large");
    // The 12 bytes are the second type, the second id and the format word. A payload of 100 bytes
    // gives L = 112, and L + 22 = 134 is the size of the whole record.
    const auto l = std::uint32_t(r.payload.size() + 12);
    data += '\xFA';
    data += '\xFA';
    putU32(data, l + 22);
    putU32(data, l + 12);
    putU32(data, r.type);
    putU32(data, r.id);
    putU32(data, l);
    putU32(data, r.type);
    putU32(data, r.id);
    putU32(data, r.format);
    data += r.payload;
  }
  std::string& idx = files.index;
  idx = "QV client resource index";
  idx.resize(72, '\0');
  putU32(idx, 0);  // first block, set below
  // Position of the link to patch next, at first the one in the file header. With 10 records the
  // first block starts at 76 and takes 18 + 8 × 12 = 114 bytes, so its link is set to 190, where
  // the last two entries follow. The final link stays zero, as does the header's when there are no
  // records.
  std::size_t previousNext = 72;
  for (std::size_t first = 0; first < records.size(); first += entriesPerBlock) {
    const std::size_t n = std::min(entriesPerBlock, records.size() - first);
    const std::size_t block = idx.size();
    setLE(idx, previousNext, std::uint32_t(block));
    // A block begins with its link to the next one, so its own offset is also the place to patch.
    previousNext = block;
    putU32(idx, 0);  // next block, set by the following one
    putU32(idx, 0);
    putU16(idx, std::uint16_t(n));
    idx.append(8, '\0');
    for (std::size_t i = first; i < first + n; ++i) {
      putU32(idx, offsets[i]);
      putBE(idx, records[i].type);
      putBE(idx, records[i].id);
    }
  }
  // One check at the end is enough: offsets cut to 32 bits in the loop never reach the caller,
  // because an oversized index throws here.
  if (idx.size() > 0xFFFFFFFFull) throw std::runtime_error("resource index too large");
  return files;
}

}  // namespace qv::tools
