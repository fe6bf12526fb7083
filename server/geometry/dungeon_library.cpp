/*
 * Decodes a room library record together with the ground tilemap it names, and works out each
 * room's lowest walkable floor from that tilemap. The header is checked first, then the ground is
 * fetched through a callback and decoded, since room bounds and heights depend on it. Rooms follow
 * one another without an index, so every variable-length part must be skipped exactly for the next
 * room to start in the right place.
 */
#include "geometry/dungeon_library.hpp"

#include "geometry/byte_reader.hpp"

#include <algorithm>
#include <cmath>

namespace qv {

const error& dungeonRecordEnd() {
  static const error e("unexpected end of data");
  return e;
}

namespace {

// Reads of one room record: once one fails, later ones are not attempted
// and leave their values 0.
struct roomReader {
  byteReader& r;
  bool failed = false;

  template <typename T>
  T read() {
    T v{};
    if (!failed && !r.read(v)) {
      failed = true;
      v = T{};
    }
    return v;
  }
  void skip(std::uint64_t n) {
    // The 64-bit count is compared before it is narrowed to size_t, so a huge value cannot shrink
    // into a skip that fits.
    if (!failed && (n > r.remaining() || !r.skip(std::size_t(n)))) failed = true;
  }
};

}  // namespace

result<dungeonLibrary> decodeDungeonLibrary(
    std::uint32_t id, std::string_view payload,
    const std::function<result<std::string_view>(std::uint32_t tilemap)>& readTilemap) {
  byteReader r(payload);
  std::array<std::uint32_t, 13> header{};
  bool complete = true;
  for (auto& w : header) complete = complete && r.read(w);
  const std::uint32_t count = header[12];
  // A library may not name itself as its ground. Dividing the bytes left, instead of multiplying
  // count, cannot overflow and limits the resize below: 340 bytes admit at most 10 rooms.
  if (!complete || header[0] != 8 || header[1] != id || header[10] == id || count == 0 || r.remaining() / 34 < count) {
    return std::unexpected(errorf("invalid dungeon room library {}", id));
  }
  auto groundRecord = readTilemap(header[10]);
  if (!groundRecord) return std::unexpected(groundRecord.error());
  auto ground = decodeDungeonTilemap(*groundRecord);
  if (!ground) return std::unexpected(ground.error());

  dungeonLibrary lib;
  lib.ground = std::move(*ground);
  const dungeonTilemap& g = lib.ground;
  lib.rooms.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    dungeonRoom& room = lib.rooms[i];
    // Each room gets a fresh failure flag, but the position is shared through r and carries on
    // from the previous room.
    roomReader rr{r};
    const auto flags = rr.read<std::uint8_t>();
    rr.read<std::uint8_t>();
    for (auto& b : room.bounds) b = rr.read<std::uint16_t>();
    for (auto& f : room.position) f = rr.read<float>();
    const auto doors = rr.read<std::uint16_t>();
    // A door takes two 16-bit values, so the count is held against 4 bytes each before memory is
    // sized from it.
    if (rr.failed || r.remaining() / 4 < doors) return std::unexpected(errorf("truncated dungeon room {}", i));
    room.rotation = flags & 3;
    room.doors.resize(doors);
    for (auto& [a, b] : room.doors) {
      a = rr.read<std::int16_t>();
      b = rr.read<std::int16_t>();
    }
    if (flags & 0x80) rr.skip(32);
    const auto lightmap = rr.read<std::uint32_t>();
    const auto lightmapFlag = rr.read<std::uint32_t>();
    // Keeps the unsigned lightmap - 4 below from wrapping; a failed read leaves 0 and so ends here
    // too.
    if (lightmap < 4) return std::unexpected(errorf("invalid dungeon room lightmap {}", i));
    if (lightmapFlag != 0) rr.skip(lightmap - 4);
    const auto waterWord = rr.read<std::uint32_t>();
    // The word must be a nonzero multiple of 1009, and its entry count is one less than the
    // quotient: 1009 means no water, 3027 means two entries. An entry holds at least 12 bytes, a
    // skipped word and two counts, which bounds the loop.
    if (rr.failed || waterWord < 1009 || waterWord % 1009 != 0 ||
        r.remaining() / 12 < std::uint64_t(waterWord / 1009 - 1)) {
      return std::unexpected(errorf("invalid dungeon room water {}", i));
    }
    room.water = waterWord != 1009;
    for (std::uint32_t w = 0; w + 1 < waterWord / 1009 && !rr.failed; ++w) {
      rr.skip(4);
      rr.skip(12 * std::uint64_t(rr.read<std::uint32_t>()));
      rr.skip(6 * std::uint64_t(rr.read<std::uint32_t>()));
    }
    rr.skip(44 * std::uint64_t(rr.read<std::uint32_t>()));
    if (rr.failed) return std::unexpected(wrapf(dungeonRecordEnd(), "dungeon room {}: {}", i, dungeonRecordEnd()));
    const auto& b = room.bounds;
    // With these bounds inside the ground grid, and each room at least one tile wide and deep, the
    // tile indexes below stay within tiles and floors.
    if (!(b[0] < b[2] && b[1] < b[3] && b[2] <= g.width && b[3] <= g.depth)) {
      return std::unexpected(errorf("invalid dungeon room bounds {}", i));
    }
    if (!std::all_of(room.position.begin(), room.position.end(), [](float f) { return std::isfinite(f); })) {
      return std::unexpected(errorf("nonfinite dungeon room position {}", i));
    }
    for (int z = b[1]; z < b[3]; ++z) {
      for (int x = b[0]; x < b[2]; ++x) {
        const std::size_t at = std::size_t(z) * std::size_t(g.width) + std::size_t(x);
        // Tiles of type 0 are passed over. A floor step of 12 at scale 0.5 gives 6; a room with no
        // walkable tile keeps 65536.
        if (g.tiles[at] & 0x7F) room.minHeight = std::min(room.minHeight, float(g.floors[at]) * g.scale);
      }
    }
  }
  return lib;
}

result<dungeonLibrary> readDungeonLibrary(const gameDatabase& db, std::uint32_t id) {
  auto record = db.read(resourcePlayfield, id);
  if (!record) return std::unexpected(record.error());
  return decodeDungeonLibrary(id, record->payload, [&db](std::uint32_t tilemap) -> result<std::string_view> {
    auto t = db.read(resourceTilemap, tilemap);
    if (!t) return std::unexpected(t.error());
    return t->payload;
  });
}

}  // namespace qv
