/*
 * Decodes a ground tilemap record into byte grids and tileset heights, and interpolates ground
 * height and normal from them. Decoding is strictly sequential: header, tileset data, three PNG
 * grids, chunks that are checked but not kept, then the heights, which must end the record. Each
 * grid has exactly width × depth bytes, and floorAt relies on that for its indexing; floor reads
 * its corners through floorAt.
 */
#include "geometry/dungeon_tilemap.hpp"

#include "geometry/byte_reader.hpp"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace qv {

namespace {

using pngContext = std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)>;

error pngError(int code) { return error(std::string("png: ") + spng_strerror(code)); }

// A chunk "TAG", u32 length (head included), u32 version, payload, padding to 4.
bool readChunk(byteReader& r, std::string_view tag, std::uint32_t version, std::string_view& payload) {
  // Parsing runs on a copy, and r moves only on success, so after a failure the caller can still
  // look at or retry the same position.
  byteReader head = r;
  std::string_view got;
  std::uint32_t length = 0, v = 0;
  if (!head.bytes(4, got) || !head.read(length) || !head.read(v)) return false;
  if (got != tag || v != version || length < 12) return false;
  // The length counts the 12-byte head, which is itself a multiple of 4. A length of 13 leaves 1
  // payload byte and 3 of padding; 16 leaves 4 and none. The sums are 64-bit, so a length near the
  // 32-bit limit cannot wrap.
  const std::uint64_t size = length - 12, padded = size + (4 - length % 4) % 4;
  if (padded > head.remaining()) return false;
  head.bytes(std::size_t(size), payload);
  head.skip(std::size_t(padded - size));
  r = head;
  return true;
}

}  // namespace

result<std::vector<std::uint8_t>> decodeDungeonGrid(std::string_view png, int width, int depth) {
  pngContext ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return std::unexpected(error("png: cannot create a decoder"));
  if (int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size()); rc != 0) return std::unexpected(pngError(rc));
  spng_ihdr ihdr{};
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr); rc != 0) return std::unexpected(pngError(rc));
  // Checked before anything is decoded, so a record cannot make us allocate
  // more than its header announces.
  if (ihdr.width != std::uint32_t(width) || ihdr.height != std::uint32_t(depth)) {
    return std::unexpected(error("dungeon grid dimensions do not match header"));
  }
  if (ihdr.color_type != SPNG_COLOR_TYPE_GRAYSCALE || ihdr.bit_depth != 8) {
    return std::unexpected(error("dungeon grid is not 8-bit grayscale"));
  }
  std::size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &size); rc != 0) return std::unexpected(pngError(rc));
  // One byte per pixel is what lets the grid be indexed as row * width + column.
  if (size != std::size_t(width) * std::size_t(depth)) {
    return std::unexpected(error("dungeon grid is not 8-bit grayscale"));
  }
  std::vector<std::uint8_t> grid(size);
  if (int rc = spng_decode_image(ctx.get(), grid.data(), grid.size(), SPNG_FMT_PNG, 0); rc != 0) {
    return std::unexpected(pngError(rc));
  }
  return grid;
}

result<dungeonTilemap> decodeDungeonTilemap(std::string_view record) {
  byteReader r(record);
  std::string_view magic;
  std::uint32_t total = 0, version = 0;
  std::uint16_t width = 0, depth = 0, tilesets = 0;
  dungeonTilemap m;
  if (record.size() < 26 || !r.bytes(4, magic) || magic != "GNDA" || !r.read(total) || total != record.size() ||
      !r.read(version) || version != 1) {
    return std::unexpected(error("invalid dungeon tilemap header"));
  }
  // The fields up to the tileset count take 26 bytes, the minimum size checked above, so these
  // reads cannot fail and their results are not tested.
  r.read(width);
  r.read(depth);
  r.read(m.spacing);
  r.read(m.scale);
  r.read(tilesets);
  // Refuses NaN and infinity as well as zero and below; floor() divides by spacing.
  const auto positive = [](float f) { return f > 0 && std::isfinite(f); };
  if (width == 0 || depth == 0 || !positive(m.spacing) || !positive(m.scale) || tilesets == 0 ||
      tilesets > dungeonTilesetLimit || r.remaining() < 2 * std::size_t(tilesets)) {
    return std::unexpected(error("invalid dungeon tilemap dimensions or tilesets"));
  }
  m.width = width;
  m.depth = depth;
  r.skip(2 * std::size_t(tilesets));
  for (std::uint16_t i = 0; i < tilesets; ++i) {
    std::uint8_t a = 0, b = 0;
    // Two counts give the size of what follows them: a = 2 and b = 3 skip 68 + 6 = 74 bytes.
    if (!r.read(a) || !r.read(b) || !r.skip(34 * std::size_t(a) + 2 * std::size_t(b))) {
      return std::unexpected(error("truncated dungeon tileset"));
    }
  }
  // The chunks must come in this order, as each is read where the last one ended.
  for (auto [tag, grid] : {std::pair{"DCGA", &m.tiles}, std::pair{"DHGA", &m.floors}, std::pair{"HCDA", &m.ceilings}}) {
    std::string_view payload;
    if (!readChunk(r, tag, 1, payload)) return std::unexpected(errorf("invalid dungeon {} chunk", tag));
    auto decoded = decodeDungeonGrid(payload, width, depth);
    if (!decoded) return std::unexpected(wrapf(decoded.error(), "dungeon {}: {}", tag, decoded.error()));
    *grid = std::move(*decoded);
  }
  // Wraps as a byte: 240 becomes 16.
  for (auto& c : m.ceilings) c = std::uint8_t(c + 32);
  // The chunks between the grids and the heights are not used; any failure
  // among them is reported as the last one's.
  std::string_view unused;
  bool chunksOk = readChunk(r, "IRHA", 1, unused);
  // This chunk is optional, so its tag is peeked at without moving the reader. The read stands
  // left of && here and below so that it still runs, and moves past its chunk, after an earlier
  // failure.
  if (r.remaining() >= 4 && record.substr(r.position(), 4) == "TAHA")
    chunksOk = readChunk(r, "TAHA", 1, unused) && chunksOk;
  chunksOk = readChunk(r, "XTHA", 2, unused) && chunksOk;
  if (!chunksOk) return std::unexpected(error("invalid dungeon XTHA chunk"));

  std::string_view tag;
  std::uint32_t length = 0, heightsVersion = 0;
  // Unlike the chunks before, this length leaves out the 12-byte head: three tilesets need exactly
  // 6, with nothing after them.
  if (!r.bytes(4, tag) || !r.read(length) || !r.read(heightsVersion) || tag != "HSTA" ||
      length != 2 * std::uint32_t(tilesets) || heightsVersion != 1 || r.remaining() != length) {
    return std::unexpected(error("invalid dungeon tileset heights"));
  }
  m.tilesetHeights.resize(tilesets);
  for (auto& h : m.tilesetHeights) {
    std::uint16_t v = 0;
    r.read(v);
    h = float(v * 0.1);
  }
  // Ensures that every tile's type can index tilesetHeights: with 3 tilesets, types 0 to 2 pass.
  // The top bit is ignored.
  for (auto t : m.tiles) {
    if ((t & 0x7F) >= tilesets) return std::unexpected(errorf("invalid dungeon tile type {}", t & 0x7F));
  }
  return m;
}

// Needs a grid of at least one tile, which decoding guarantees; an empty one would give clamp a
// reversed range.
std::uint8_t dungeonTilemap::floorAt(long long column, long long row) const {
  // A door place on the +x or +z side can reach one tile beyond the room, and
  // beyond the grid at its edge: reads clamp into the grid.
  column = std::clamp<long long>(column, 0, width - 1);
  row = std::clamp<long long>(row, 0, depth - 1);
  return floors[std::size_t(row) * std::size_t(width) + std::size_t(column)];
}

std::pair<float, vec3> dungeonTilemap::floor(float x, float, float z) const {
  const float u = x / spacing, v = z / spacing;
  const float fu = std::floor(u), fv = std::floor(v);
  // Saturating conversions: a huge or NaN coordinate still reads inside the grid.
  const auto cell = [](float f) -> long long {
    return f >= -1e9f && f <= 1e9f ? (long long)f : (f > 0 ? 1000000000LL : 0);
  };
  // The surface patch lies between tiles ix - 1 and ix. With spacing 4, x = 10 gives u = 2.5, so
  // columns 1 and 2 are blended halfway.
  const long long ix = cell(fu), iz = cell(fv);
  const float fx = u - fu, fz = v - fv;
  const auto corner = [&](float cx, long long c, long long r, float cz) {
    return vec3{cx, float(floorAt(c, r)) * scale, cz};
  };
  const vec3 c0 = corner(0, ix - 1, iz - 1, 0), c1 = corner(spacing, ix, iz - 1, 0);
  const vec3 c2 = corner(spacing, ix, iz, spacing), c3 = corner(0, ix - 1, iz, spacing);
  // The patch is two triangles sharing the diagonal c0 to c2, and each is a plane. Corner heights
  // 0, 2 and 4 for c0, c1 and c2 with fx = 0.5, fz = 0.25 give 0 + 1 + 0.5 = 1.5. On the diagonal
  // both formulas agree, so the height has no step there.
  if (fz < fx) {
    return {c0[1] + (c1[1] - c0[1]) * fx + (c2[1] - c1[1]) * fz, surfaceNormal(sub(c2, c0), sub(c1, c0))};
  }
  return {c0[1] + (c2[1] - c3[1]) * fx + (c3[1] - c0[1]) * fz, surfaceNormal(sub(c3, c0), sub(c2, c0))};
}

}  // namespace qv
