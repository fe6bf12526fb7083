/*
 * Converts mission building layouts to and from a fixed big-endian byte form, and wraps that form
 * in the body for a mission playfield. Encoding validates before it writes and decoding validates
 * after it reads, so both directions accept the same layouts. The byte offsets in
 * decodeMissionLayout mirror the order of writes in blob(), and the two must change together.
 */
#include "geometry/mission_layout.hpp"
#include "protocol/identity_types.hpp"

#include <bit>

namespace qv {

namespace {

// Keeps only the lowest bytes: 0x1234 in 2 bytes is written as 12 34, and higher bits are dropped
// without an error.
void putBE(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += char((v >> (8 * i)) & 0xFF);
}

// Does no bounds check, so callers must establish the size first; the result holds at most 4
// bytes.
std::uint32_t getBE(std::string_view in, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + std::size_t(i)]);
  return v;
}

}  // namespace

error missionLayout::validate() const {
  if (library == 0 || width == 0 || depth == 0 || floorHeight == 0 || floorHeight > 1000 || rooms.empty() ||
      rooms.size() > missionLayoutMaxRooms) {
    return error("invalid mission building dimensions or room count");
  }
  for (const auto& r : rooms) {
    // These limits also make every field fit the width blob() gives it, with floor as a signed
    // byte.
    if (r.templateIndex > 10'000 || r.floor < -16 || r.floor > 16 || r.x > 32 || r.z > 32 || r.rotation > 3) {
      return error("invalid mission building room");
    }
  }
  return {};
}

result<std::string> missionLayout::blob() const {
  if (error e = validate(); !e.ok()) return std::unexpected(e);
  std::string out;
  out.reserve(missionLayoutHeaderSize + 6 * rooms.size());
  putBE(out, missionLayoutVersion, 2);
  putBE(out, width, 2);
  putBE(out, depth, 2);
  putBE(out, floorHeight, 2);
  putBE(out, library, 4);
  for (auto b : reserved) out += char(b);
  putBE(out, rooms.size(), 4);
  for (const auto& r : rooms) {
    putBE(out, r.templateIndex, 2);
    // A negative floor goes out in two's complement, -1 as FF, and the int8_t cast in decoding
    // restores it.
    out += char(r.floor);
    out += char(r.x);
    out += char(r.z);
    out += char(r.rotation);
  }
  return out;
}

result<missionLayout> decodeMissionLayout(std::string_view bytes) {
  if (bytes.size() < missionLayoutHeaderSize || getBE(bytes, 0, 2) != missionLayoutVersion) {
    return std::unexpected(error("invalid mission generator header"));
  }
  // The count sits at 15, after four 2-byte fields, the 4-byte library and 3 reserved bytes. It is
  // limited before the resize, and the total size must match exactly, so the room reads below need
  // no checks.
  const std::uint32_t n = getBE(bytes, 15, 4);
  if (n == 0 || n > missionLayoutMaxRooms || bytes.size() != missionLayoutHeaderSize + 6 * std::size_t(n)) {
    return std::unexpected(error("invalid mission generator room framing"));
  }
  missionLayout l;
  l.width = std::uint16_t(getBE(bytes, 2, 2));
  l.depth = std::uint16_t(getBE(bytes, 4, 2));
  l.floorHeight = std::uint16_t(getBE(bytes, 6, 2));
  l.library = getBE(bytes, 8, 4);
  // Carried through unchanged, so a decoded layout encodes to the same bytes.
  for (std::size_t i = 0; i < 3; ++i) l.reserved[i] = static_cast<std::uint8_t>(bytes[12 + i]);
  l.rooms.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = missionLayoutHeaderSize + 6 * i;
    missionRoom& r = l.rooms[i];
    r.templateIndex = std::uint16_t(getBE(bytes, at, 2));
    r.floor = static_cast<std::int8_t>(bytes[at + 2]);
    r.x = static_cast<std::uint8_t>(bytes[at + 3]);
    r.z = static_cast<std::uint8_t>(bytes[at + 4]);
    r.rotation = static_cast<std::uint8_t>(bytes[at + 5]);
  }
  if (error e = l.validate(); !e.ok()) return std::unexpected(e);
  return l;
}

result<std::string> missionPlayfieldBody(std::uint32_t playfield, const vec3& position, const missionLayout& layout) {
  auto bytes = layout.blob();
  if (!bytes) return std::unexpected(bytes.error());
  std::string out;
  out.reserve(84 + 6 * layout.rooms.size());
  putBE(out, 4, 4);
  // Floats travel as their raw bits, high byte first: 1.0 becomes 3F 80 00 00.
  for (float f : position) putBE(out, std::bit_cast<std::uint32_t>(f), 4);
  out += char(0x61);
  // The element type is spelled out so that constants and arguments share one list; each is
  // written as 4 bytes, and their order is the layout.
  for (std::uint32_t w : {missionPlayfieldIdentity, playfield, playfield, 0u, playfieldIdentity, playfield,
                          missionGeneratorIdentity, playfield, 0u})
    putBE(out, w, 4);
  out += *bytes;
  for (int i = 0; i < 3; ++i) putBE(out, 0, 4);
  return out;
}

}  // namespace qv
