/*
 * Checks three groups of geometry decoders by feeding them byte strings built in memory and
 * comparing the decoded values or the exact error text. Small builder functions lay out the
 * records and take counts and lengths as separate arguments, so a case can make one field disagree
 * with the bytes that follow it. Table-driven tests run such records through a decoder, where an
 * empty expected message means that decoding must succeed. Surface data is tested in layers: tree
 * bytes go into a body, and the body is deflated behind a declared size. The last tests cover the
 * values precomputed per triangle and the concurrent initialization of a decoded tree.
 */
#include "geometry/model_sphere.hpp"
#include "geometry/outdoor_playfields.hpp"
#include "geometry/surface.hpp"

#include "geometry_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>

namespace qv {
namespace {

using tools::putF32;
using tools::putI32;
using tools::putU16;
using tools::putU32;

// --- model spheres ---------------------------------------------------------

std::string modelPayload(std::uint32_t n, std::size_t size, std::size_t metaAt, std::int8_t b1, std::int8_t b3) {
  // The zero fill matters: bytes not set below read as 0, so a case controls just the count and
  // two metadata bytes.
  std::string p(size, '\0');
  // Stores n little-endian in bytes 32 to 35, which requires a size of at least 36. For 1009
  // (0x3F1) the bytes are F1 03 00 00.
  for (int i = 0; i < 4; ++i) p[32 + std::size_t(i)] = char((n >> (8 * i)) & 0xFF);
  // Skips the metadata when its four bytes do not fit, so size 83 with metadata at 80 yields a
  // short payload instead of a write past the end.
  if (metaAt + 4 <= size) {
    p[metaAt + 1] = char(b1);
    p[metaAt + 3] = char(b3);
  }
  return p;
}

// Pins where the metadata is read for a given N and which error each malformed payload gives. N
// 1009 puts the metadata at 36 and N 2018 puts it 44 bytes later at 80, while 2017 still uses 36
// because the second 1009 is incomplete. A huge N has to end as a truncation error, not as a read
// at a wrapped offset.
TEST(ModelSphere, MetadataOffsetAndErrors) {
  struct testCase {
    const char* name;
    std::string payload;
    std::string message;
    float offset = 0;
    float radius = 0;
  };
  const testCase cases[] = {
      {"N 1009: metadata at 36", modelPayload(1009, 40, 36, 23, 10), "", 1.223002f, 0.506f},
      {"N 2018: one entry, metadata at 80", modelPayload(2018, 84, 80, 5, 5), "", 0.25075f, 0.25075f},
      {"N 2017 counts as no entry", modelPayload(2017, 40, 36, 5, 0), "", 0.25075f, 0},
      {"negative radius byte gives 0.5", modelPayload(1009, 40, 36, -5, -1), "", -0.25075f, 0.5f},
      {"N 2018 one byte short", modelPayload(2018, 83, 80, 5, 5), "truncated model sphere metadata"},
      {"N 1009 one byte short", modelPayload(1009, 39, 36, 5, 5), "truncated model sphere metadata"},
      {"N below 1009", modelPayload(1008, 40, 36, 5, 5), "invalid model sphere CIR header"},
      {"payload below 36 bytes", std::string(35, '\0'), "invalid model sphere CIR header"},
      {"huge N", modelPayload(0xFFFFFFFF, 40, 36, 5, 5), "truncated model sphere metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decodeModelSphere(c.payload);
    if (!c.message.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.message);
      continue;
    }
    // gtest evaluates the streamed operands only when the assertion fails, so error() is not
    // called on a successful result.
    ASSERT_TRUE(s) << s.error().message();
    // Metadata byte 1 becomes the y offset and keeps its sign: 5 gives 0.25075 and -5 gives
    // -0.25075. The x and z offsets stay exactly 0.
    EXPECT_NEAR(s->offset[1], c.offset, 1e-5);
    EXPECT_EQ(s->offset[0], 0);
    EXPECT_EQ(s->offset[2], 0);
    // Byte 3 goes through the same length curve as the offset, so 5 again gives 0.25075, but a
    // negative byte yields the fixed radius 0.5.
    EXPECT_NEAR(s->radius, c.radius, 1e-3);
  }
  // The curve is not linear: 5 maps to about 0.05 per step, 127 to about 0.147 per step. Zero has
  // to map to exactly 0.
  EXPECT_NEAR(modelSphereLength(127), 18.64f, 0.01f);
  EXPECT_EQ(modelSphereLength(0), 0.0f);
}

// --- outdoor playfields ----------------------------------------------------

std::string playfieldPayload(std::uint32_t word0, std::uint32_t id, std::uint32_t tilemap, std::uint32_t tilesPerCell,
                             std::uint32_t cells) {
  std::string p = tools::playfieldRecord(id, "field", tilemap, tilesPerCell, cells, {});
  // Overwrites just the lowest byte of the first little-endian word, which is enough for the
  // values 8 and 9 used here. A word above 255 would be cut to its low byte.
  p[0] = char(word0);
  return p;
}

// Covers three outcomes of outdoorPlayfield: a playfield, success with an empty optional for a
// tilemap that is not an outdoor one, and an error. For 100 by 100 tiles, 10 tiles per cell and
// spacing 4, it expects 10 by 10 cells of 40 by 40 and a total of 400 by 400.
TEST(OutdoorPlayfields, Records) {
  // Keyed by the tilemap id that a playfield record refers to. Id 77 is left out on purpose, since
  // one case needs the lookup to fail.
  const std::map<std::uint32_t, std::string> tilemaps = {
      {1, tools::outdoorTilemap(100, 100, 4)},
      {2, "GNDA" + std::string(40, '\0')},
      {3, tools::outdoorTilemap(105, 40, 4)},
      {4, tools::outdoorTilemap(100, 100, 4.9f)},
      {5, tools::outdoorTilemap(100, 100, 4).substr(0, 19)},
      {6, tools::outdoorTilemap(100, 100, 0.5f)},
      {7, tools::outdoorTilemap(100, 100, std::numeric_limits<float>::quiet_NaN())},
      {8, tools::outdoorTilemap(5, 100, 4)},
      {9, "CHG"},
  };
  // Returns a view into the map's strings, so the map must outlive the decoding calls. The error
  // for an unknown id is expected to reach the caller with its text unchanged.
  const auto readTilemap = [&](std::uint32_t id) -> result<std::string_view> {
    const auto t = tilemaps.find(id);
    if (t == tilemaps.end()) return std::unexpected(wrap(fileNotExist(), "tilemap"));
    return std::string_view(t->second);
  };
  struct testCase {
    const char* name;
    std::string payload;
    std::string message;  // empty: accepted
    // Compared only when message is empty. Without a value it means that decoding succeeds but the
    // record is not an outdoor playfield.
    std::optional<scenePlayfield> want = std::nullopt;
  };
  // With 105 tiles at 10 per cell the count drops to 10, yet the extent stays 105 * 4 = 420, so a
  // cell is 42 wide. Spacing 4.9 is cut to 4 before use, and 0.5 would become 0, which is
  // rejected. With 5 tiles across there are 0 cells, and the record is refused even though its
  // declared count of 0 matches the product.
  const testCase cases[] = {
      {"outdoor", playfieldPayload(8, 50, 1, 10, 100), "", scenePlayfield{10, 10, 40, 40, 400, 400}},
      {"ground map is not outdoor", playfieldPayload(8, 50, 2, 10, 100), "", std::nullopt},
      {"tag shorter than four bytes is not outdoor", playfieldPayload(8, 50, 9, 10, 100), "", std::nullopt},
      {"remainder tiles dropped", playfieldPayload(8, 50, 3, 10, 40), "", scenePlayfield{10, 4, 42, 40, 420, 160}},
      {"spacing truncated", playfieldPayload(8, 50, 4, 10, 100), "", scenePlayfield{10, 10, 40, 40, 400, 400}},
      {"first word not 8", playfieldPayload(9, 50, 1, 10, 100), "invalid scene playfield 50"},
      {"id differs", playfieldPayload(8, 51, 1, 10, 100), "invalid scene playfield 50"},
      {"short header", playfieldPayload(8, 50, 1, 10, 100).substr(0, 51), "invalid scene playfield 50"},
      {"missing tilemap", playfieldPayload(8, 50, 77, 10, 100), "tilemap: file does not exist"},
      {"short tilemap", playfieldPayload(8, 50, 5, 10, 100), "invalid scene tilemap 5"},
      {"zero tiles per cell", playfieldPayload(8, 50, 1, 0, 100), "invalid scene tilemap 1"},
      {"cell count differs", playfieldPayload(8, 50, 1, 10, 99), "invalid outdoor scene dimensions 50"},
      {"no whole cell", playfieldPayload(8, 50, 8, 10, 0), "invalid outdoor scene dimensions 50"},
      {"spacing below 1", playfieldPayload(8, 50, 6, 10, 100), "invalid outdoor scene dimensions 50"},
      {"spacing NaN", playfieldPayload(8, 50, 7, 10, 100), "invalid outdoor scene dimensions 50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = outdoorPlayfield(50, c.payload, readTilemap);
    if (!c.message.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // Asserted before the dereference below, because a successful result may still hold an empty
    // optional.
    ASSERT_EQ(r->has_value(), c.want.has_value());
    if (!c.want) continue;
    const auto& got = **r;
    EXPECT_EQ(got.cellsX, c.want->cellsX);
    EXPECT_EQ(got.cellsZ, c.want->cellsZ);
    EXPECT_FLOAT_EQ(got.cellWidth, c.want->cellWidth);
    EXPECT_FLOAT_EQ(got.cellDepth, c.want->cellDepth);
    EXPECT_FLOAT_EQ(got.sizeX, c.want->sizeX);
    EXPECT_FLOAT_EQ(got.sizeZ, c.want->sizeZ);
  }
}

// --- surfaces --------------------------------------------------------------

// Writes tree blocks byte by byte, independently of the generator's writer.
struct treeBytes {
  // The explicit length keeps the terminating zero as part of the magic. With the four header
  // integers the header comes to 11 + 16 = 27 bytes, the number that substr(27) cuts off in later
  // tests.
  std::string out{"KDTreeFile\0", 11};

  // Writes the counts as given, without checking them against what is appended later. The
  // parameter three exists so that a case can break the fixed third count.
  treeBytes(std::int32_t groups, std::int32_t nodes, std::int32_t vertices, std::int32_t three = 3) {
    putI32(out, groups);
    putI32(out, nodes);
    putI32(out, three);
    putI32(out, vertices);
  }
  // f32 vertices along the line x = i, y = 0, z = i % 2.
  treeBytes& floatVertices(int n, float originX = -99999.0f) {
    putF32(out, originX);
    for (int i = 0; i < n; ++i) putF32(out, float(i));
    for (int i = 0; i < n; ++i) putF32(out, 0);
    for (int i = 0; i < n; ++i) putF32(out, float(i % 2));
    return *this;
  }
  // The triangle count is independent of the index list, so a case can announce 1000 triangles and
  // supply one. The width has to match what the decoder derives from the vertex count, or later
  // bytes are read out of step.
  treeBytes& group(std::int32_t triangles, std::initializer_list<std::uint32_t> indices, int width) {
    putI32(out, triangles);
    for (float b : {0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f}) putF32(out, b);
    for (auto i : indices) index(i, width);
    return *this;
  }
  treeBytes& index(std::uint32_t v, int width) {
    if (width == 1) {
      out += char(v);
    } else if (width == 2) {
      putU16(out, std::uint16_t(v));
    } else {
      putU32(out, v);
    }
    return *this;
  }
  // A leaf is a 12-byte record with a nonzero list length, followed by its group indices. Their
  // width depends on the number of groups, not on the number of vertices.
  treeBytes& leaf(std::initializer_list<std::uint32_t> groups, int width = 1) {
    putF32(out, 0);
    putI32(out, 0);
    putU32(out, std::uint32_t(groups.size()));
    for (auto g : groups) index(g, width);
    return *this;
  }
  // A list length of 0 marks an internal node. Its two children must be appended right after it in
  // depth-first order, the first child's whole subtree before the second.
  treeBytes& internal(float split, std::int32_t axis) {
    putF32(out, split);
    putI32(out, axis);
    putU32(out, 0);
    return *this;
  }
};

// Joins two length-prefixed trees and a portal block. The first tree is decoded as invisible and
// the second as primary, and an empty string leaves a slot unset. The default portal is a zero
// length with nothing after it.
std::string body(const std::string& first, const std::string& second,
                 const std::string& portal = std::string(4, '\0')) {
  std::string b;
  putU32(b, std::uint32_t(first.size()));
  b += first;
  putU32(b, std::uint32_t(second.size()));
  b += second;
  return b + portal;
}

// The length covers the count and the data but not itself: 8 data bytes give 4 + 8 = 12. It is
// passed separately so that a case can state a wrong one.
std::string portalBlock(std::int32_t count, std::size_t bytes, std::uint32_t length) {
  std::string p;
  putU32(p, length);
  putI32(p, count);
  return p + std::string(bytes, '\0');
}

// The smallest tree the tests accept: one triangle in one group under a single leaf.
std::string minimalTree() { return treeBytes(1, 1, 3).floatVertices(3).group(1, {0, 1, 2}, 1).leaf({0}).out; }

// Checks both sides of each switch in index width. The limit goes by vertex count: 255 vertices
// use one byte, while 256 use two although the largest index, 255, would still fit in one.
TEST(SurfaceBody, IndexWidths) {
  for (auto [vertices, width] : {std::pair{255, 1}, {256, 2}, {65535, 2}, {65536, 4}}) {
    SCOPED_TRACE(vertices);
    const auto v = std::uint32_t(vertices);
    const std::string tree =
        treeBytes(1, 1, vertices).floatVertices(vertices).group(1, {0, v - 1, 1}, width).leaf({0}).out;
    auto s = decodeSurfaceBody(body("", tree));
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE(s->primary);
    EXPECT_FALSE(s->invisible);
    ASSERT_EQ(s->primary->groups.size(), 1u);
    EXPECT_EQ(s->primary->groups[0].triangles[0], (std::array<std::uint32_t, 3>{0, v - 1, 1}));
    EXPECT_EQ(s->primary->vertices[v - 1], (vec3{float(v - 1), 0, float((v - 1) % 2)}));
  }
}

TEST(SurfaceBody, TreeSlotsAndEncodings) {
  {
    auto s = decodeSurfaceBody(body("", ""));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(s->primary);
    EXPECT_FALSE(s->invisible);
  }
  {
    auto s = decodeSurfaceBody(body(minimalTree(), minimalTree()));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->primary);
    EXPECT_TRUE(s->invisible);
  }
  {
    // Any origin x but −99999 selects u16 steps of 0.01 from the origin.
    std::string packed = treeBytes(1, 1, 3).out;
    // Unlike the float form, the packed form stores an origin for all three axes. The steps follow
    // by axis, so x takes 0, 100, 250, y takes 0, 0, 50 and z takes 0, 1, 2.
    for (float f : {-99998.0f, 2.0f, 3.0f}) putF32(packed, f);
    for (std::uint16_t v : {0, 100, 250, 0, 0, 50, 0, 1, 2}) putU16(packed, v);
    // Borrows the group and node bytes from a scratch tree by dropping its 27-byte header.
    packed += treeBytes(0, 0, 0).group(1, {0, 1, 2}, 1).leaf({0}).out.substr(27);
    auto s = decodeSurfaceBody(body("", packed));
    ASSERT_TRUE(s) << s.error().message();
    const auto& v = s->primary->vertices;
    EXPECT_EQ(v[0], (vec3{-99998.0f, 2.0f, 3.0f}));
    // Near -99998 a float resolves only about 0.008, so the expected value is summed in double and
    // rounded once. Here 100 steps give about -99997.
    EXPECT_FLOAT_EQ(v[1][0], float(-99998.0 + 100 * double(0.01f)));
    EXPECT_FLOAT_EQ(v[2][0], float(-99998.0 + 250 * double(0.01f)));
    EXPECT_FLOAT_EQ(v[2][1], float(2.0 + 50 * double(0.01f)));
    EXPECT_FLOAT_EQ(v[2][2], float(3.0 + 2 * double(0.01f)));
  }
}

// Damages one aspect of a valid body per case and expects the matching message, so the order of
// the decoder's checks matters as well as their presence. Changing that order can change which
// text a case receives.
TEST(SurfaceBody, Errors) {
  const std::string good = minimalTree();
  // Builds a chain in which the first child is a leaf and the second continues downward. That
  // gives depth internal nodes and depth + 1 leaves, hence 2 * depth + 1 nodes on depth + 1
  // levels. The accepted case therefore passes the limit minus one.
  const auto deep = [](int depth) {
    treeBytes t(1, 2 * depth + 1, 3);
    t.floatVertices(3).group(1, {0, 1, 2}, 1);
    for (int i = 0; i < depth; ++i) t.internal(0, 0).leaf({0});
    t.leaf({0});
    return t.out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  std::string nonfinite = treeBytes(1, 1, 3).out;
  putF32(nonfinite, -99999.0f);
  // Floats are grouped by axis, so the infinity is the x of the third vertex.
  for (float f : {0.0f, 1.0f, inf, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}) putF32(nonfinite, f);
  nonfinite += treeBytes(0, 0, 0).group(1, {0, 1, 2}, 1).leaf({0}).out.substr(27);
  std::string badMagic = good;
  badMagic[0] = 'k';
  std::string longer = good;
  std::string wrongLength;
  putU32(wrongLength, 0);
  // Claims one byte more than the tree uses. Of the five zeros appended, one fills that claim and
  // four form the empty portal, so the bytes suffice and the length comparison is what fails.
  putU32(wrongLength, std::uint32_t(good.size() + 1));
  wrongLength += good + std::string(5, '\0');
  struct testCase {
    const char* name;
    std::string body;
    std::string message;  // empty: accepted
  };
  // In index errors the second number is the count, so index 3 of 3 vertices is already too large.
  // The 12 padding bytes are the size of one node record, which keeps a shortage of bytes from
  // hiding the node count error. The shortened leaf list passes an empty portal so that no bytes
  // follow the cut.
  const testCase cases[] = {
      {"minimal", body("", good), ""},
      {"depth at the limit", body("", deep(surfaceTreeDepthLimit - 1)), ""},
      {"deeper than the limit", body("", deep(surfaceTreeDepthLimit)), "surface tree deeper than 256 levels"},
      {"bad magic", body("", badMagic), "invalid surface tree header"},
      {"third count not 3", body("", treeBytes(1, 1, 3, 4).floatVertices(3).group(1, {0, 1, 2}, 1).leaf({0}).out),
       "invalid surface tree header"},
      {"zero groups", body("", treeBytes(0, 1, 3).floatVertices(3).leaf({0}).out), "invalid surface tree header"},
      {"more vertices than bytes allow",
       body("", treeBytes(1, 1, 1000).floatVertices(3).group(1, {0, 1, 2}, 2).leaf({0}).out),
       "invalid surface tree header"},
      {"nonfinite vertex", body("", nonfinite), "nonfinite surface vertex"},
      {"triangle count 0", body("", treeBytes(1, 1, 3).floatVertices(3).group(0, {}, 1).leaf({0}).out),
       "invalid surface triangle count 0"},
      {"triangle count 1000", body("", treeBytes(1, 1, 3).floatVertices(3).group(1000, {0, 1, 2}, 1).leaf({0}).out),
       "invalid surface triangle count 1000"},
      {"vertex index beyond the vertices",
       body("", treeBytes(1, 1, 3).floatVertices(3).group(1, {0, 1, 3}, 1).leaf({0}).out), "surface index 3 exceeds 3"},
      {"group index beyond the groups",
       body("", treeBytes(1, 1, 3).floatVertices(3).group(1, {0, 1, 2}, 1).leaf({1}).out), "surface index 1 exceeds 1"},
      {"invalid split axis",
       body("", treeBytes(1, 3, 3).floatVertices(3).group(1, {0, 1, 2}, 1).internal(0, 3).leaf({0}).leaf({0}).out),
       "invalid surface split axis 3"},
      {"negative split axis",
       body("", treeBytes(1, 3, 3).floatVertices(3).group(1, {0, 1, 2}, 1).internal(0, -1).leaf({0}).leaf({0}).out),
       "invalid surface split axis -1"},
      {"nodes run past the header count",
       body("", treeBytes(1, 2, 3).floatVertices(3).group(1, {0, 1, 2}, 1).internal(0, 1).leaf({0}).leaf({0}).out),
       "surface nodes exceed header count"},
      {"fewer nodes than announced",
       body("", treeBytes(1, 2, 3).floatVertices(3).group(1, {0, 1, 2}, 1).leaf({0}).out + "pad pad pad "),
       "surface node count differs from header"},
      {"tree shorter than its length", wrongLength, "surface tree length differs from header"},
      {"leaf list cut short", body("", good.substr(0, good.size() - 1), ""), "truncated surface indices"},
      {"portal of 0 vertices is 12 bytes", body("", good, portalBlock(0, 8, 12)), ""},
      {"portal of 4 vertices", body("", good, portalBlock(4, 64, 68)), ""},
      {"portal length differs", body("", good, portalBlock(0, 8, 13)), "surface portal length differs from header"},
      {"portal count negative", body("", good, portalBlock(-1, 8, 12)), "invalid surface portal vertex count"},
      {"portal count beyond the bytes", body("", good, portalBlock(4, 63, 68)), "invalid surface portal vertex count"},
      {"trailing byte", body("", good) + '\0', "unexpected bytes after scene surface"},
      {"body cut short", body("", good).substr(0, 6), "unexpected end of scene surface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decodeSurfaceBody(c.body);
    if (c.message.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
}

std::string deflated(std::string_view bytes) {
  // compressBound gives the worst-case size. compress2 then replaces it with the real size, to
  // which the buffer is trimmed.
  uLongf size = compressBound(uLong(bytes.size()));
  std::string out(size, '\0');
  // Uses EXPECT because a fatal ASSERT returns without a value and does not compile in a function
  // that returns a string.
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(bytes.data()),
                      uLong(bytes.size()), 6),
            Z_OK);
  out.resize(size);
  return out;
}

// Puts the declared inflated size in front of the stream without comparing the two.
std::string payload(std::uint32_t declared, std::string_view stream) {
  std::string p;
  putU32(p, declared);
  return p + std::string(stream);
}

// Covers the layer around the body: version, size header and zlib stream. A size of 4,000,000
// passes the limit and fails later on the mismatch, while 4,000,001 is refused by the limit.
TEST(SceneSurface, PayloadErrors) {
  const std::string b = body("", minimalTree());
  const std::string z = deflated(b);
  const auto n = std::uint32_t(b.size());
  std::string corrupt = z;
  corrupt[z.size() / 2] = char(corrupt[z.size() / 2] ^ 0x55);
  struct testCase {
    const char* name;
    std::string payload;
    std::uint32_t version;
    std::string message;  // empty: accepted
  };
  // A zlib stream ends in a 4-byte checksum, so removing 6 bytes also cuts into the compressed
  // data, whereas flipping a bit of the last byte damages the checksum alone. The text "not zlib"
  // starts with 0x6E6F = 28271, which is not a multiple of 31 as a zlib header requires.
  const testCase cases[] = {
      {"valid", payload(n, z), 4, ""},
      {"version 3", payload(n, z), 3, "invalid scene surface version or header"},
      {"three bytes", std::string(3, '\0'), 4, "invalid scene surface version or header"},
      {"above the size limit", payload(4'000'001, z), 4, "scene surface exceeds native size limit"},
      {"at the size limit, shorter body", payload(4'000'000, z), 4,
       "scene surface decompressed size differs from header"},
      {"declared one byte more", payload(n + 1, z), 4, "scene surface decompressed size differs from header"},
      {"declared one byte less", payload(n - 1, z), 4, "scene surface decompressed size differs from header"},
      {"not a zlib stream", payload(n, "not zlib"), 4, "zlib: incorrect header check"},
      {"stream cut short", payload(n, z.substr(0, z.size() - 6)), 4, "unexpected EOF"},
      {"bad checksum", payload(n, z.substr(0, z.size() - 1) + char(z.back() ^ 1)), 4, "zlib: incorrect data check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = decodeSceneSurface(c.payload, c.version);
    if (c.message.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.message);
    }
  }
  // A body far beyond the declared size is never inflated in full.
  const std::string big(3'000'000, 'x');
  // The repeated letter is no valid body either, so the expected text also shows that the size is
  // checked before the contents are parsed.
  auto s = decodeSceneSurface(payload(10, deflated(big)), 4);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "scene surface decompressed size differs from header");
}

// Checks the derived values on a right triangle in the plane y = 1. The plane term is minus the
// dot product of normal and vertex, here -1, and edge i runs from vertex i to the next one, so
// edge 1 from b to c has length sqrt(8).
TEST(SurfaceTriangle, Precomputed) {
  const vec3 a{0, 1, 0}, b{0, 1, 2}, c{2, 1, 0};  // (b − a) × (c − a) points up
  const surfaceTriangle t = newSurfaceTriangle(a, b, c);
  EXPECT_EQ(t.normal, (vec3{0, 1, 0}));
  EXPECT_FLOAT_EQ(t.plane, -1);
  EXPECT_FLOAT_EQ(t.lengths[0], 2);
  EXPECT_FLOAT_EQ(t.lengths[1], std::sqrt(8.0f));
  EXPECT_EQ(t.edges[0], (vec3{0, 0, 1}));
  // A point beyond each edge has a positive side distance; the centroid none.
  const vec3 centroid{2.0f / 3, 1, 2.0f / 3};
  const std::array<vec3, 3> beyond{vec3{-1, 1, 1}, vec3{2, 1, 2}, vec3{1, 1, -1}};
  for (int i = 0; i < 3; ++i) {
    // The side vectors point out of the triangle, so a point is inside when all three sums are
    // negative. For edge 0, on the line x = 0, the point with x = -1 lies outside.
    EXPECT_GT(dot(t.sides[i], beyond[std::size_t(i)]) + t.side[i], 0) << i;
    EXPECT_LT(dot(t.sides[i], centroid) + t.side[i], 0) << i;
  }
  // Position along edge 0 runs from 0 at a to its length at b.
  EXPECT_FLOAT_EQ(dot(t.edges[0], a) + t.tangent[0], 0);
  EXPECT_FLOAT_EQ(dot(t.edges[0], b) + t.tangent[0], 2);

  // With two equal corners the cross product is zero. The normal must fall back to straight up and
  // the empty edge must become a zero vector, not the NaN that dividing by a zero length would
  // give.
  const surfaceTriangle d = newSurfaceTriangle(a, a, c);
  EXPECT_EQ(d.normal, (vec3{0, 1, 0}));
  EXPECT_EQ(d.edges[0], (vec3{}));
  EXPECT_EQ(d.lengths[0], 0);
}

TEST(SurfaceTree, InitializeOnceFromManyThreads) {
  // Two groups under one split; node bounds are the union of the stored ones.
  treeBytes t(2, 3, 3);
  t.floatVertices(3);
  // The groups are written by hand because group() has fixed bounds of 0 to 1, and the union needs
  // different ones. The six floats are the minimum x, y, z and then the maximum.
  putI32(t.out, 1);
  for (float f : {0.0f, -1.0f, 0.0f, 1.0f, 0.0f, 1.0f}) putF32(t.out, f);
  // The explicit length is needed because the index bytes contain a zero, which would otherwise
  // end the string.
  t.out += std::string("\0\1\2", 3);
  putI32(t.out, 1);
  for (float f : {5.0f, 0.0f, -3.0f, 6.0f, 2.0f, 1.0f}) putF32(t.out, f);
  t.out += std::string("\2\1\0", 3);
  t.internal(2.5f, 0).leaf({0}).leaf({1});
  auto s = decodeSurfaceBody(body("", t.out));
  ASSERT_TRUE(s) << s.error().message();
  // initialize() is called through a const reference and shared by the threads. The reference
  // points into s, which therefore has to outlive them.
  const surfaceTree& tree = *s->primary;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { tree.initialize(); });
  // Destroying a jthread joins it, so all eight calls have finished before the tree is read below.
  threads.clear();
  EXPECT_EQ(tree.nodes[0].children, (std::array<int, 2>{1, 2}));
  EXPECT_EQ(tree.nodes[1].bounds, (std::array<float, 6>{0, -1, 0, 1, 0, 1}));
  // The root takes the smaller minimum and the larger maximum per axis: x from 0 to 6, y from -1
  // to 2, z from -3 to 1.
  EXPECT_EQ(tree.nodes[0].bounds, (std::array<float, 6>{0, -1, -3, 6, 2, 1}));
  // One entry for the group's one triangle; a second initialization that appended again would make
  // it two.
  ASSERT_EQ(tree.groups[1].geometry.size(), 1u);
  EXPECT_EQ(tree.groups[1].geometry[0].lengths[0],
            newSurfaceTriangle(tree.vertices[2], tree.vertices[1], tree.vertices[0]).lengths[0]);
}

}  // namespace
}  // namespace qv
