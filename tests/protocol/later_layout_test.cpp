/*
 * Checks the translation of classic packets into the later layout and the decoding of later
 * inventory messages back to classic slots. Small builders write a classic body and, separately,
 * the later body expected from it; classicPacket and laterPacket then put the matching header and
 * padding around them. The rows of translationRows serve twice: once to compare whole translated
 * packets, and once as seeds that are cut short or altered byte by byte. The incoming direction
 * has its own table, and a last test joins both directions. The time is an argument of
 * targetPacket, so the results do not depend on the clock.
 */
#include "protocol/later_layout.hpp"

#include "protocol/bytes.hpp"
#include "protocol/packet_reader.hpp"
#include "protocol/fuzz_target_packet.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qv {
namespace {

using bytes = std::vector<std::uint8_t>;

// Rows use this time unless they set their own; the game time row expects it as the extra last
// word of its body.
const wallTime testNow = wallTime(std::chrono::seconds(1'800'000'000));  // 0x6B49D200

bytes words(std::initializer_list<std::uint32_t> ws) {
  packetWriter w;
  for (auto v : ws) w.u32(v);
  return w.take();
}
bytes floats(std::initializer_list<float> fs) {
  packetWriter w;
  for (auto v : fs) w.f32(v);
  return w.take();
}
bytes u16s(std::initializer_list<std::uint16_t> vs) {
  packetWriter w;
  for (auto v : vs) w.u16(v);
  return w.take();
}
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }
bytes zeros(std::size_t n) { return bytes(n, 0); }
// Extends out in place, where cat builds a new buffer. The texture loops use it so that a body
// with 2,300 textures is not copied again for each one.
void append(bytes& out, std::initializer_list<bytes> parts) {
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
}
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  append(out, parts);
  return out;
}

// A classic game message as the server's builders write it.
bytes classicPacket(std::uint32_t type, std::uint32_t idType, std::uint32_t id, const bytes& body) {
  // 36 is the 16-byte frame header, a zero word, type, two identity words and another zero word.
  // The length leaves the padding out: a body of 5 bytes gives 41 in the field and a buffer of 44.
  // The cast keeps 16 bits, so a body may have at most 65,499 bytes.
  const std::size_t length = 36 + body.size();
  bytes out = cat({u16s({1, 10, 1, static_cast<std::uint16_t>(length)}), words({2, 1, 0, type, idType, id, 0}), body});
  out.resize(paddedLength(length));
  return out;
}

// The later form: the same frame header with the new length, the message
// header without the zero word but its last byte, the body, the padding.
bytes laterPacket(std::uint32_t type, std::uint32_t idType, std::uint32_t id, const bytes& body) {
  // 16 bytes of frame header, 12 of type and identity and one zero byte make 29, seven fewer than
  // the classic 36. The padding is worked out afresh from the new length.
  const std::size_t length = 29 + body.size();
  bytes out = cat({u16s({1, 10, 1, static_cast<std::uint16_t>(length)}), words({2, 1, type, idType, id}), {0}, body});
  out.resize(paddedLength(length));
  return out;
}

// Both packets are spelled out as bytes, so this test does not lean on classicPacket and
// laterPacket. With a one-byte body the length falls from 37 (0x25) to 30 (0x1E), and the padded
// size from 40 to 32.
TEST(TargetPacket, HeaderConversionOfAnUnknownType) {
  const bytes in = {0x00, 0x01, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x25, 0,    0,    0,    2,    0, 0, 0, 1,  // frame header
                    0,    0,    0,    0,                                                                 // zero word
                    0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0xC3, 0x50, 0x00, 0x00, 0x00, 0x4D,  // type, identity
                    0,    0,    0,    0,                                                     // zero word
                    0xAB, 0,    0,    0};                                                    // body, padding
  const bytes want = {0x00, 0x01, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x1E, 0,    0,    0,    2,    0,    0,    0, 1,
                      0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0xC3, 0x50, 0x00, 0x00, 0x00, 0x4D, 0x00, 0xAB, 0, 0};
  const auto out = targetPacket(in, testNow);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, want);
}

// The classic character body of the tests, with the parts that the later
// layout keeps spelled out so each row states what changes.
struct characterParts {
  // Bit 0 leaves the abilities out of the classic body; either bit of 0x90 adds the stats and the
  // texture list. The builders do not check the widths of level and runSpeed against their flags,
  // so a row must keep them in step.
  std::uint32_t flags;
  // Four packed bit fields, which the later layout puts in another order within a 32-bit word.
  std::uint16_t appearance;
  std::string name;
  bytes level;     // one byte, two with flag 0x1000
  bytes runSpeed;  // one byte, two with flag 0x2000
  std::vector<std::string> textures;
};

// place, abilities and rest carry the same bytes in both layouts. Offsets and cuts in the refusal
// test depend on their sizes: 26, 20 and 31 bytes.
const bytes place = cat({words({4001}), u16s({807, 33, 400}), floats({0, 0.5f, 0, 0.5f})});
const bytes abilities = cat({words({0, 0, 0}), u16s({5, 10, 11, 12})});
const bytes rest = cat({words({1009}), {0}, u16s({0}), words({1009, 2018, 43712, 43713, 100, 1})});

bytes stats(const characterParts& c) {
  return cat({c.level, words({120, 110, 0}), u16s({100}), words({2}), {0xAA, 0xBB}, words({7}), c.runSpeed});
}

// The name's length byte counts its terminator, so "Bob" writes 4, the three letters and a zero.
bytes classicCharacter(const characterParts& c) {
  bytes b = cat({{1},
                 words({c.flags}),
                 place,
                 u16s({c.appearance}),
                 {static_cast<std::uint8_t>(c.name.size() + 1)},
                 text(c.name),
                 {0}});
  if (!(c.flags & 1)) b = cat({b, abilities});
  if (c.flags & 0x90) {
    // A list count is written as (n + 1) * 1009: an empty list is 1009 and three textures give
    // 4036. A zero or a number that 1009 does not divide is therefore no valid count.
    b = cat({b, stats(c), words({static_cast<std::uint32_t>((c.textures.size() + 1) * 1009)})});
    for (const auto& t : c.textures) append(b, {text(t), {0}, words({30043, 0, 0})});
  }
  return cat({b, rest});
}

// The flags and appearance arguments are the expected later values and are just written out. Which
// parts the body holds follows from the classic c.flags. The first byte becomes 0x30 and the
// appearance grows from two bytes to four; the name keeps its form.
bytes laterCharacter(const characterParts& c, std::uint32_t flags, std::uint32_t appearance) {
  bytes b = cat({{0x30},
                 words({flags}),
                 place,
                 words({appearance}),
                 {static_cast<std::uint8_t>(c.name.size() + 1)},
                 text(c.name),
                 {0}});
  // Where the classic body has nothing between name and stats, the later one holds twelve zero
  // bytes.
  b = cat({b, (c.flags & 1) ? zeros(12) : abilities});
  if (c.flags & 0x90) {
    b = cat({b, stats(c), words({static_cast<std::uint32_t>((c.textures.size() + 1) * 1009)})});
    for (const auto& t : c.textures) {
      // A texture name becomes a fixed field of 32 bytes: "arms" gets 28 zeros, a name of exactly
      // 32 letters fills it without a terminator, and the one of 36 letters loses its last four.
      // With the three words behind it an entry takes 44 bytes.
      bytes field = text(t.substr(0, 32));
      field.resize(32);
      append(b, {field, words({30043, 0, 0})});
    }
  }
  return cat({b, rest});
}

struct translationRow {
  std::string name;
  std::uint32_t type;
  bytes body;
  bytes want;  // the later body
  wallTime now = testNow;
};

// An entry is eight words, 32 bytes, with the slot first. The translation changes that word alone,
// and not for each slot: 70 becomes 54, while 10 stays.
bytes fullCharacterEntry(std::uint32_t slot) { return words({slot, 65537, 51017, 9001, 117294, 117294, 15, 0}); }

bytes nativeMovement(float angle) { return cat({words({148}), floats({10.3f, 2.07f, 5.06f, 0, 0, 0, 1, angle})}); }
// The 15-byte form of nativeMovement without its angle: 148 is 0x94, 10.3 * 8 is cut to 82 (0x52),
// 2.07 * 16 to 33 (0x21) and 5.06 * 8 to 40 (0x28). The quaternion's last part, 1, is scaled by
// 16384 to 0x4000. The angle 0.5 follows as a float, as 0x0400, or not at all, depending on the
// message type.
const bytes encodedMovementBase = {0x94, 0x00, 0x52, 0x00, 0x21, 0x00, 0x28, 0, 0, 0, 0, 0, 0, 0x40, 0x00};

// Writes 45 bytes. The generator comes last and decides how what follows is read: the rows
// translate 0 and 51103, and 51100 is refused.
bytes playfieldHead(std::uint32_t kind, std::uint32_t generator) {
  return cat({words({4}),
              floats({52.5f, 14.75f, 56.875f}),
              {0x61},
              words({kind, 4001, 4001, 0, 40016, 4001}),
              words({generator})});
}
// Starts with version 3; the word 3 after the three bytes of 100 is the room count, followed by
// six bytes per room. That makes 19 + 3 * 6 = 37 bytes.
const bytes layout3 = cat({u16s({3, 4, 5, 10}),
                           words({7001}),
                           {100, 100, 100},
                           words({3}),
                           {0, 1, 0, 1, 2, 3},
                           {0, 2, 0xFF, 3, 4, 1},
                           {0, 3, 1, 5, 6, 0}});

// Rows come in pairs where a rule has a limit. Slots of container 104 move down by 16: 64 becomes
// 48 and 93 becomes 77, while 6, 10 and 94 stay, as do slots of other containers. The use message
// is rewritten with a body of 32 or 40 bytes but not 36. For character actions the number in the
// first word decides: 53 changes both references, 146 just the first, 54 none.
std::vector<translationRow> translationRows() {
  const characterParts player{
      0x2D8, 0x9D55, "Bob",
      {200}, {150},  {"arms", "a-material-name-of-exactly-32-by", "a-material-name-longer-than-32-bytes"}};
  // Without bits of 0x90 this body has no stats or textures. Moving the fields of 0x0061 alone
  // would give 0x4C0; the row expects 0x4C3, because the lowest three bits become 3 here. The
  // later flags gain 0x100 and 0x002.
  const characterParts hiddenNPC{0x241, 0x0061, "Guard", {12}, {100}, {}};
  // The counterpart to the row above: the flags gain the same two bits, but 0x0050 becomes 0xA0 by
  // moving its fields alone, and the low bits stay 0.
  const characterParts shownBreedNPC{0x2D1, 0x0050, "Leet", {3}, {100}, {"arms", "feet", "hands", "legs", "body"}};
  // Flags 0x1000 and 0x2000 are both set, so level and run speed take two bytes each, 300 here.
  // Reading either as one byte would shift the fields behind it, the texture count included.
  const characterParts wide{0x32D8, 0x0000, "Zed", {0x01, 0x2C}, {0x01, 0x2C}, {"body"}};
  // These twelve words stay together, but the later form puts a 1009 in front of them and turns
  // the tail 1009, 0, 0, 1009 into 0, 1009, 1009. One word is added and one dropped, so the body's
  // size does not change.
  const bytes fullMiddle = words({1009, 1009, 1009, 1009, 1009, 1018, 54, 1, 1009, 1009, 1009, 0});
  // 66 bytes, of which the later form keeps 57: the head and three words. The word 5 and the five
  // letters of the name are dropped.
  const bytes ordinaryPlayfield = cat({playfieldHead(51100, 0), words({0, 100, 200, 5}), text("Alpha")});
  // 45 + 8 + 37 + 12 = 102 bytes, of which 98 are kept. So eight of the twelve zeros at the end
  // belong to what the translation needs, which the refusal test relies on.
  const bytes missionPlayfield = cat({playfieldHead(51105, 51103), words({4001, 0}), layout3, zeros(12)});
  return {
      {"item move within the inventory", 0x47537A24, words({104, 70, 50000, 77, 64}), words({104, 54, 50000, 77, 48})},
      {"item move to an equipment slot", 0x47537A24, words({104, 93, 50000, 77, 6}), words({104, 77, 50000, 77, 6})},
      {"item move of another container", 0x47537A24, words({3, 70, 51017, 77, 64}), words({3, 70, 51017, 77, 64})},
      {"reload reply", 0x26515E61, words({104, 70}), words({104, 54})},
      {"reload reply of another container", 0x26515E61, words({105, 70}), words({105, 70})},
      {"equipment action", 0x35505644, words({1, 2, 3, 4, 5, 104, 70}), words({1, 2, 3, 4, 5, 104, 54})},
      {"trade", 0x36284F6E, words({0, 0, 0, 0, 104, 65, 1}), words({0, 0, 0, 0, 104, 49, 1})},
      {"item description of a character's item", 0x3B11256F, cat({words({7, 50000}), zeros(16), {104, 70, 9}}),
       cat({words({7, 50000}), zeros(16), {104, 54, 9}})},
      {"item description of another owner", 0x3B11256F, cat({words({7, 51050}), zeros(16), {104, 70}}),
       cat({words({7, 51050}), zeros(16), {104, 70}})},
      {"weapon description", 0x3B1D2268, cat({zeros(24), {104, 93, 9}}), cat({zeros(24), {104, 77, 9}})},
      {"weapon description outside the inventory", 0x3B1D2268, cat({zeros(24), {104, 94}}),
       cat({zeros(24), {104, 94}})},
      {"container description", 0x465A5D73, cat({zeros(24), {104, 64}}), cat({zeros(24), {104, 48}})},
      {"container description of another container", 0x465A5D73, cat({zeros(24), {103, 64}}),
       cat({zeros(24), {103, 64}})},
      {"use, 32-byte body", 0x52526858, words({0, 0, 0, 0, 0, 0, 104, 80}), words({0, 0, 0, 0, 0, 0, 104, 64})},
      {"use, 40-byte body", 0x52526858, words({0, 0, 0, 0, 0, 0, 104, 80, 5, 56001}),
       words({0, 0, 0, 0, 0, 0, 104, 64, 5, 56001})},
      {"use, 36-byte body keeps its words", 0x52526858, words({0, 0, 0, 0, 0, 0, 104, 80, 0}),
       words({0, 0, 0, 0, 0, 0, 104, 80, 0})},
      {"character action 146", 0x5E477770, words({146, 104, 70, 104, 70}), words({146, 104, 54, 104, 70})},
      {"character action 53 with two references", 0x5E477770, words({53, 104, 70, 104, 93}),
       words({53, 104, 54, 104, 77})},
      {"character action of another kind", 0x5E477770, words({54, 104, 70, 104, 70}), words({54, 104, 70, 104, 70})},
      {"teleport", 0x43197D22, cat({floats({1.5f, 2, 3}), words({1, 0, 0, 40016, 4001, 0})}),
       cat({floats({1.5f, 2, 3}), {0x61}, words({51100, 4001, 4001, 0, 40016, 4001}), words({0, 0, 40016, 4001, 0})})},
      {"ordinary playfield drops the name", 0x5F4B1A39, ordinaryPlayfield,
       bytes(ordinaryPlayfield.begin(), ordinaryPlayfield.begin() + 57)},
      {"mission playfield with three rooms", 0x5F4B1A39, missionPlayfield,
       bytes(missionPlayfield.begin(), missionPlayfield.begin() + 98)},
      {"game time", 0x5F52412E, cat({floats({48600.5f}), words({0, 1})}),
       cat({floats({48600.5f}), words({0, 1, 0x6B49D200})})},
      {"game time keeps the low 32 bits of the time", 0x5F52412E, cat({floats({1}), words({0, 1})}),
       cat({floats({1}), words({0, 1, 5})}), wallTime(std::chrono::seconds((std::int64_t{1} << 32) + 5))},
      {"pose movement, long form", 0x25327751, cat({nativeMovement(0.5f), {1, 2, 3}}),
       cat({encodedMovementBase, floats({0.5f}), {1, 2, 3}})},
      {"pose movement, short form", 0x2D2B2169, nativeMovement(0.5f), encodedMovementBase},
      {"movement state", 0x54111123, nativeMovement(0.5f), cat({encodedMovementBase, {0x04, 0x00}})},
      // a = 1 (bits 0..1), b = 0x55 (2..8), c = 2 (9..10), d = 0x13 (11..15) gives
      // c | b << 3 | a << 10 | d << 12 = 0x136AA.
      {"character of a player with textures", 0x271B3A6B, classicCharacter(player),
       laterCharacter(player, 0x3D8, 0x136AA)},
      {"character of a hidden NPC of breed 6", 0x271B3A6B, classicCharacter(hiddenNPC),
       laterCharacter(hiddenNPC, 0x343, 0x4C3)},
      {"character of a hidden NPC with body parts", 0x271B3A6B, classicCharacter(shownBreedNPC),
       laterCharacter(shownBreedNPC, 0x3D3, 0xA0)},
      {"character with a wide level and run speed", 0x271B3A6B, classicCharacter(wide),
       laterCharacter(wide, 0x33D8, 0)},
      {"full character", 0x29304349,
       cat({words({16, 3027}), fullCharacterEntry(70), fullCharacterEntry(10), fullMiddle, words({1009, 0, 0, 1009})}),
       cat({words({16, 3027}), fullCharacterEntry(54), fullCharacterEntry(10), words({1009}), fullMiddle,
            words({0, 1009, 1009})})},
      {"full character without items", 0x29304349, cat({words({16, 1009}), fullMiddle, words({1009, 0, 0, 1009})}),
       cat({words({16, 1009, 1009}), fullMiddle, words({0, 1009, 1009})})},
  };
}

TEST(TargetPacket, RewritesEachTypeToItsLaterForm) {
  for (const auto& row : translationRows()) {
    SCOPED_TRACE(row.name);
    const bytes in = classicPacket(row.type, 50000, 77, row.body);
    const bytes before = in;
    const auto out = targetPacket(in, row.now);
    // An assertion rather than an expectation, since the next check dereferences out. A failure
    // ends the test and the rows after it do not run.
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, laterPacket(row.type, 50000, 77, row.want));
    EXPECT_EQ(in, before);
  }
}

TEST(TargetPacket, RefusesMalformedMessages) {
  const characterParts unterminated{0x2D8, 0, "Bob", {1}, {1}, {"arms"}};
  bytes noTerminator = classicCharacter(unterminated);
  // The 13 bytes are the name's zero and three words. The body then ends right after "arms", which
  // starts at offset 88, so the search for a terminator has to stop at the end of the message.
  noTerminator.resize(noTerminator.size() - rest.size() - 13);  // the texture's name without its zero and values

  bytes badTextureCount = classicCharacter(characterParts{0x2D8, 0, "Bob", {1}, {1}, {}});
  // With no textures the count is the last word before rest. It changes from 1009, the empty list,
  // to 1000, which is no multiple of 1009.
  putU32(badTextureCount, badTextureCount.size() - rest.size() - 4, 1000);

  // 2,300 one-letter textures grow by 30 bytes each: more than 65,535 bytes.
  characterParts many{0x2D8, 0, "Bob", {1}, {1}, std::vector<std::string>(2300, "a")};

  struct row {
    std::string name;
    std::uint32_t type;
    bytes body;
    std::string err;
  };
  // The full error text is compared, so offsets and sizes are fixed too. The mission row lacks the
  // twelve zeros and has 90 of the 98 bytes needed. An inventory count of 0 is refused because an
  // empty list is 1009. The last row gives 29 + 121 + 2300 * 44 = 101,350 bytes, though its
  // classic packet of 32,355 bytes fits the field.
  const std::vector<row> rows = {
      {"other playfield generator", 0x5F4B1A39, cat({playfieldHead(51100, 51100), zeros(40)}),
       "later layout of message 0x5f4b1a39: unsupported playfield generator"},
      {"other mission layout version", 0x5F4B1A39,
       cat({playfieldHead(51105, 51103), words({4001, 0}), u16s({2}), bytes(layout3.begin() + 2, layout3.end()),
            zeros(12)}),
       "later layout of message 0x5f4b1a39: unsupported mission generator version"},
      {"mission rooms beyond the body", 0x5F4B1A39, cat({playfieldHead(51105, 51103), words({4001, 0}), layout3}),
       "later layout of message 0x5f4b1a39: short read of playfield at offset 0: 98 bytes needed, 90 left"},
      {"texture without its terminator", 0x271B3A6B, noTerminator,
       "later layout of message 0x271b3a6b: texture 0 at body offset 88 has no terminator"},
      {"texture count that is no list count", 0x271B3A6B, badTextureCount,
       "later layout of message 0x271b3a6b: invalid texture list count 1000"},
      {"inventory count that is no list count", 0x29304349, words({16, 0, 1009, 0, 0, 1009}),
       "later layout of message 0x29304349: invalid inventory count 0"},
      {"inventory entries over the tail", 0x29304349, cat({words({16, 2018}), fullCharacterEntry(70), words({1009})}),
       "later layout of message 0x29304349: inventory of 1 items does not fit a body of 44 bytes"},
      {"short movement state", 0x54111123, zeros(35),
       "later layout of message 0x54111123: short read of movement angle at offset 32: 4 bytes needed, 3 left"},
      {"short item move", 0x47537A24, words({104, 70, 50000, 77}),
       "later layout of message 0x47537a24: short read of body word at offset 16: 4 bytes needed, 0 left"},
      {"translation beyond the length field", 0x271B3A6B, classicCharacter(many),
       "later layout of message 0x271b3a6b: 101350 bytes exceed the length field"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Padding must not count as body. The movement state of 35 bytes gets one byte of padding,
    // which would complete its angle, yet the expected error says that 3 bytes are left.
    const auto out = targetPacket(classicPacket(r.type, 50000, 77, r.body), testNow);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), r.err);
  }
}

TEST(TargetPacket, FramesOutsideAGameMessage) {
  // A system packet (type 1) is not a game message and passes as it is.
  const bytes system = cat({u16s({1, 1, 1, 26}), words({1, 0, 0x3C, 0x7F000001}), u16s({7501}), zeros(2)});
  const auto same = targetPacket(system, testNow);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, system);

  // The four bytes hold the first two fields of the header, so the read fails at the third, at
  // offset 4.
  EXPECT_EQ(targetPacket(bytes{0, 1, 0, 10}, testNow).error().message(),
            "later layout: short read of frame header at offset 4: 2 bytes needed, 0 left");
  // The buffer is 36 + 4 = 40 bytes with no padding. A length of 41 points past its end and 35 is
  // too small for the header; both limits are checked.
  bytes longer = classicPacket(0x12345678, 50000, 77, zeros(4));
  putU16(longer, 6, 41);
  EXPECT_EQ(targetPacket(longer, testNow).error().message(), "later layout: game message length 41 outside 36..40");
  putU16(longer, 6, 35);
  EXPECT_FALSE(targetPacket(longer, testNow).has_value());
  // Bytes behind the length field are padding, whatever they hold.
  bytes padded = classicPacket(0x12345678, 50000, 77, {0xAB});
  // The length is 37, so index 37 is the first padding byte. The expected packet has zeros there:
  // padding is written anew, not copied.
  padded[37] = 0xEE;
  EXPECT_EQ(*targetPacket(padded, testNow), laterPacket(0x12345678, 50000, 77, {0xAB}));
}

// Every row's message cut short at each length, and with each body byte
// changed, translates or is refused; the sanitizers catch any read past it.
TEST(TargetPacket, ShortAndAlteredMessagesNeverReadPastTheirEnd) {
  for (const auto& row : translationRows()) {
    SCOPED_TRACE(row.name);
    for (std::size_t n = 0; n < row.body.size(); ++n) {
      const bytes cut(row.body.begin(), row.body.begin() + static_cast<std::ptrdiff_t>(n));
      bytes in = classicPacket(row.type, 50000, 77, cut);
      in.resize(36 + n);  // no padding: the message ends at the buffer's end
      (void)targetPacket(in, testNow);
      // Skips the frame header and the zero word, as fuzzTargetPacket takes a message from its
      // type on and builds those 20 bytes itself.
      EXPECT_EQ(fuzzTargetPacket(in.data() + 20, in.size() - 20), 0);
    }
    for (std::size_t i = 0; i < row.body.size(); ++i) {
      bytes in = classicPacket(row.type, 50000, 77, row.body);
      // Flipping all eight bits is sure to change the byte, and turns small counts and lengths
      // into large ones. The packet is built anew for each position, so one byte differs at a
      // time.
      in[36 + i] ^= 0xFF;
      EXPECT_EQ(fuzzTargetPacket(in.data() + 20, in.size() - 20), 0);
    }
  }
  EXPECT_EQ(fuzzTargetPacket(nullptr, 0), 0);
}

struct incomingRow {
  std::string name;
  std::uint32_t type;
  bytes body;
  bytes want;
};

// Slots 48 to 77 of container 104 go up by 16, so 54 becomes 70 and 77 becomes 93; a source slot
// outside that range becomes 94, as 47 and 30 show. The target of an item move follows other
// rules: 20 and 111 stay, 80 becomes 94, and 48 stays when the owner is of type 51017. A message
// whose length differs from those known for its type is left alone. Action 146 is not rewritten
// here, although the outgoing direction changes it.
TEST(DecodeInventory1491, RestoresClassicSlots) {
  const std::vector<incomingRow> rows = {
      {"item move within the inventory", 0x47537A24, words({104, 54, 50000, 77, 48}), words({104, 70, 50000, 77, 64})},
      {"item move to slot 111 keeps it", 0x47537A24, words({104, 77, 50000, 77, 111}),
       words({104, 93, 50000, 77, 111})},
      {"item move to slot 80 becomes 94", 0x47537A24, words({104, 48, 50000, 77, 80}), words({104, 64, 50000, 77, 94})},
      {"item move to equipment slot 20 keeps it", 0x47537A24, words({104, 48, 50000, 77, 20}),
       words({104, 64, 50000, 77, 20})},
      {"item move from outside the inventory's slots", 0x47537A24, words({104, 47, 51017, 77, 48}),
       words({104, 94, 51017, 77, 48})},
      {"item move of another length", 0x47537A24, words({104, 54, 50000, 77, 48, 0}),
       words({104, 54, 50000, 77, 48, 0})},
      {"drop of slot 30", 0x3A243F41, words({104, 30, 0, 0, 0}), words({104, 94, 0, 0, 0})},
      {"drop of slot 77", 0x3A243F41, words({104, 77, 0, 0, 0}), words({104, 93, 0, 0, 0})},
      {"drop from another container", 0x3A243F41, words({2, 30, 0, 0, 0}), words({2, 30, 0, 0, 0})},
      {"drop of another length", 0x3A243F41, words({104, 30, 0, 0}), words({104, 30, 0, 0})},
      {"trade", 0x36284F6E, words({0, 0, 0, 0, 104, 77}), words({0, 0, 0, 0, 104, 93})},
      {"trade of another length", 0x36284F6E, words({0, 0, 0, 0, 104, 77, 0}), words({0, 0, 0, 0, 104, 77, 0})},
      {"use, 48 bytes", 0x52526858, words({0, 0, 0, 0, 0, 0, 104, 50}), words({0, 0, 0, 0, 0, 0, 104, 66})},
      {"use, 56 bytes", 0x52526858, words({0, 0, 0, 0, 0, 0, 104, 50, 5, 56001}),
       words({0, 0, 0, 0, 0, 0, 104, 66, 5, 56001})},
      {"use, 52 bytes", 0x52526858, words({0, 0, 0, 0, 0, 0, 104, 50, 0}), words({0, 0, 0, 0, 0, 0, 104, 50, 0})},
      {"character action 53", 0x5E477770, words({53, 104, 48, 104, 77}), words({53, 104, 64, 104, 93})},
      {"character action 112 of a slot outside", 0x5E477770, words({112, 104, 10, 104, 10}),
       words({112, 104, 94, 104, 10})},
      {"character action 146 is not rewritten", 0x5E477770, words({146, 104, 54, 104, 54}),
       words({146, 104, 54, 104, 54})},
      {"unknown type", 0x12345678, words({104, 54, 50000, 77, 48}), words({104, 54, 50000, 77, 48})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    bytes message = cat({words({r.type, 50000, 77, 0}), r.body});
    decodeInventory1491(message);
    EXPECT_EQ(message, cat({words({r.type, 50000, 77, 0}), r.want}));
  }
  // Fewer than four bytes hold no complete message type. 0x47 is the first byte of the item move's
  // type, so these look like the start of a message that would be rewritten.
  for (std::size_t n = 0; n < 4; ++n) {
    bytes tiny(n, 0x47);
    decodeInventory1491(tiny);
    EXPECT_EQ(tiny, bytes(n, 0x47));
  }
}

// Slot references that the server sends come back to it unchanged.
TEST(DecodeInventory1491, UndoesTheOutgoingShift) {
  for (const auto& body : {words({104, 70, 50000, 77, 64}), words({104, 93, 50000, 77, 6})}) {
    // The translated packet has 49 bytes and three of padding. Exactly 20 body bytes are taken
    // from it below, since the decoder would leave a longer item move unchanged.
    const auto out = targetPacket(classicPacket(0x47537A24, 50000, 77, body), testNow);
    ASSERT_TRUE(out.has_value());
    // The connection loop restores the classic header: type and identity, then a zero word.
    bytes incoming = cat(
        {bytes(out->begin() + 16, out->begin() + 28), words({0}), bytes(out->begin() + 29, out->begin() + 29 + 20)});
    decodeInventory1491(incoming);
    EXPECT_EQ(incoming, cat({words({0x47537A24, 50000, 77, 0}), body}));
  }
}

}  // namespace
}  // namespace qv
