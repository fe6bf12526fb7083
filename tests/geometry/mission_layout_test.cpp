// The mission layout: validation, byte form and the mission playfield body.
#include "geometry/mission_layout.hpp"

#include <gtest/gtest.h>

#include <bit>

namespace qv {
namespace {

// A valid layout with a negative floor and a turned room. The fields of a room are template,
// floor, x, z and rotation, in that order.
missionLayout sample() {
  missionLayout l;
  l.library = 331;
  l.width = 4;
  l.depth = 6;
  l.floorHeight = 10;
  // Reserved bytes that differ from one another, so the round trip shows that they are kept and
  // stay in order.
  l.reserved = {100, 7, 200};
  l.rooms = {{0, 0, 1, 3, 2}, {37, -2, 1, 1, 0}};
  return l;
}

// The 19-byte header, high byte first: version, width 4, depth 6 and floor height 10 in two bytes
// each, library 0x14B = 331 in four, three reserved bytes and the room count n in four. The floor
// height is therefore at offset 6, where a case below replaces it.
std::string header(std::uint16_t version, std::uint32_t n) {
  std::string b = {char(version >> 8), char(version & 0xFF), 0, 4, 0, 6, 0, 10, 0, 0, 1, 0x4B, 100, 100, 100};
  for (int i = 3; i >= 0; --i) b += char((n >> (8 * i)) & 0xFF);
  return b;
}

// Six bytes per room: the template in two, then floor, x, z and rotation in one each.
std::string layoutRoom(std::uint16_t t = 0) { return {char(t >> 8), char(t & 0xFF), 0, 1, 1, 0}; }

// Pairs each limit with the first value beyond it, such as 10,000 and 10,001 rooms. Each change is
// applied to a fresh sample.
TEST(MissionLayout, Validation) {
  struct testCase {
    const char* name;
    void (*change)(missionLayout&);
    const char* message;  // empty: valid
  };
  const char* dims = "invalid mission building dimensions or room count";
  const char* bad = "invalid mission building room";
  const testCase cases[] = {
      {"sample", [](missionLayout&) {}, ""},
      {"floor height 1", [](missionLayout& l) { l.floorHeight = 1; }, ""},
      {"floor height 1000", [](missionLayout& l) { l.floorHeight = 1000; }, ""},
      {"library 65,536 passes here", [](missionLayout& l) { l.library = 65536; }, ""},
      {"room limits",
       [](missionLayout& l) {
         l.rooms[0] = {10000, 16, 32, 32, 3};
       },
       ""},
      {"floor -16", [](missionLayout& l) { l.rooms[0].floor = -16; }, ""},
      {"10,000 rooms", [](missionLayout& l) { l.rooms.resize(10000); }, ""},
      {"library 0", [](missionLayout& l) { l.library = 0; }, dims},
      {"width 0", [](missionLayout& l) { l.width = 0; }, dims},
      {"depth 0", [](missionLayout& l) { l.depth = 0; }, dims},
      {"floor height 0", [](missionLayout& l) { l.floorHeight = 0; }, dims},
      {"floor height 1001", [](missionLayout& l) { l.floorHeight = 1001; }, dims},
      {"no rooms", [](missionLayout& l) { l.rooms.clear(); }, dims},
      {"10,001 rooms", [](missionLayout& l) { l.rooms.resize(10001); }, dims},
      {"template 10,001", [](missionLayout& l) { l.rooms[1].templateIndex = 10001; }, bad},
      {"floor 17", [](missionLayout& l) { l.rooms[1].floor = 17; }, bad},
      {"floor -17", [](missionLayout& l) { l.rooms[1].floor = -17; }, bad},
      {"x 33", [](missionLayout& l) { l.rooms[1].x = 33; }, bad},
      {"z 33", [](missionLayout& l) { l.rooms[1].z = 33; }, bad},
      {"rotation 4", [](missionLayout& l) { l.rooms[1].rotation = 4; }, bad},
      {"header checked before rooms", [](missionLayout& l) { l.width = 0, l.rooms[0].x = 99; }, dims},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    missionLayout l = sample();
    c.change(l);
    // validate() returns an error object in both outcomes, and its message is empty when the
    // layout is valid.
    EXPECT_EQ(l.validate().message(), c.message);
    auto b = l.blob();
    // blob() gives bytes exactly when validate() passes, so an invalid layout cannot be written
    // out.
    EXPECT_EQ(b.has_value(), std::string_view(c.message).empty());
    if (b) {
      ASSERT_EQ(b->size(), 19 + 6 * l.rooms.size());
      auto back = decodeMissionLayout(*b);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, l);
    }
  }
}

TEST(MissionLayout, Decoding) {
  std::string many = header(3, 10000);
  // Each room gets its own template number, so a lost or swapped room would change the bytes
  // written back.
  for (int i = 0; i < 10000; ++i) many += layoutRoom(std::uint16_t(i));
  ASSERT_EQ(many.size(), 60019u);
  struct testCase {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // The header message covers input shorter than 19 bytes and other versions. The framing message
  // covers a count out of range or a size other than 19 + 6n. Only then are the layout's own rules
  // applied. The case with n = 10,001 supplies 6 × 10,001 = 60,006 room bytes, so its size is
  // right and only the count is at fault.
  const char* head = "invalid mission generator header";
  const char* framing = "invalid mission generator room framing";
  const testCase cases[] = {
      {"n = 10,000 in 60,019 bytes", many, ""},
      {"one room", header(3, 1) + layoutRoom(), ""},
      {"18 bytes", header(3, 1).substr(0, 18), head},
      {"empty", "", head},
      {"version 2", header(2, 1) + layoutRoom(), head},
      {"19 bytes with n = 0", header(3, 0), framing},
      {"n = 10,001", header(3, 10001) + std::string(60006, '\0'), framing},
      {"one byte short", header(3, 1) + layoutRoom().substr(0, 5), framing},
      {"one byte more", header(3, 1) + layoutRoom() + '\0', framing},
      {"a room out of range", header(3, 1) + std::string{0, 0, 0, 40, 0, 0}, "invalid mission building room"},
      {"floor height 0", std::string(header(3, 1)).replace(6, 2, std::string(2, '\0')) + layoutRoom(),
       "invalid mission building dimensions or room count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = decodeMissionLayout(c.bytes);
    if (*c.message) {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(l) << l.error().message();
    // Writing it again gives the same bytes, reserved bytes included.
    EXPECT_EQ(l->blob().value(), c.bytes);
  }
  auto l = decodeMissionLayout(many);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->library, 331u);
  EXPECT_EQ(l->rooms.back(), (missionRoom{9999, 0, 1, 1, 0}));
}

// The body is 53 bytes of prefix (one word, three floats, one byte, nine words), then the layout's
// own bytes, then 12 zero bytes. That is 53 + 19 + 6n + 12 = 84 + 6n.
TEST(MissionLayout, PlayfieldBody) {
  const missionLayout l = sample();
  auto body = missionPlayfieldBody(70000, {1.5f, 2, -3}, l);
  ASSERT_TRUE(body) << body.error().message();
  ASSERT_EQ(body->size(), 84 + 6 * l.rooms.size());
  const auto word = [&](std::size_t at) {
    std::uint32_t v = 0;
    // The casts keep a byte from 0x80 up from being sign-extended over the higher bits of the
    // word.
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>((*body)[at + i]);
    return v;
  };
  EXPECT_EQ(word(0), 4u);
  // Coordinates are stored as the bit pattern of a float, high byte first, so they are compared as
  // bits.
  EXPECT_EQ(word(4), std::bit_cast<std::uint32_t>(1.5f));
  EXPECT_EQ(word(12), std::bit_cast<std::uint32_t>(-3.0f));
  EXPECT_EQ((*body)[16], char(0x61));
  const std::uint32_t words[] = {51105, 70000, 70000, 0, 40016, 70000, 51103, 70000, 0};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(word(17 + 4 * i), words[i]) << i;
  EXPECT_EQ(body->substr(53, 19 + 6 * l.rooms.size()), l.blob().value());
  EXPECT_EQ(body->substr(72 + 6 * l.rooms.size()), std::string(12, '\0'));

  // An invalid layout gives no body, and the caller sees the layout's own message.
  missionLayout broken = l;
  broken.rooms.clear();
  auto refused = missionPlayfieldBody(70000, {}, broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid mission building dimensions or room count");
}

}  // namespace
}  // namespace qv
