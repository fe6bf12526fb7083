/*
 * Checks the packet reader and writer and the big-endian helpers against exact bytes. The reader
 * is driven by a table: small factories wrap one read each into a step, and a single loop runs a
 * case's steps in order on one reader, then compares its error, offset and remaining count.
 * Because the steps share that reader, a failed read also decides what the steps after it must
 * answer. The writer tests compare whole outputs, and -10.25 is checked in both directions with
 * the same four bytes.
 */
#include "protocol/packet_reader.hpp"

#include "protocol/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv {
namespace {

using bytes = std::vector<std::uint8_t>;

// One read step: what it does and what it should answer (as an integer, or
// the bytes it should view).
struct step {
  std::function<std::int64_t(packetReader&)> read;
  // 64 bits hold each width, signed or unsigned, without loss, so u32 0x80000001 stays 2147483649
  // and can't pass for a negative i32.
  std::int64_t want = 0;
};

struct readerCase {
  std::string name;
  bytes input;
  std::vector<step> steps;
  std::string err;  // empty: the reader stays ok
  // Where the reader must stand after the last step. A failed read or seek doesn't move it, so in
  // a failing case this is the offset before the first failure.
  std::size_t offset;
};

step u8(std::int64_t want) {
  return {[](packetReader& r) { return r.u8("u8"); }, want};
}
step u16(std::int64_t want) {
  return {[](packetReader& r) { return r.u16("u16"); }, want};
}
step i16(std::int64_t want) {
  return {[](packetReader& r) { return r.i16("i16"); }, want};
}
step u32(std::int64_t want) {
  return {[](packetReader& r) { return r.u32("u32"); }, want};
}
step i32(std::int64_t want) {
  return {[](packetReader& r) { return r.i32("i32"); }, want};
}
// A field read as bytes answers its length and first byte as one number, so
// that an empty answer (0) differs from any real field.
std::int64_t summary(std::span<const std::uint8_t> b) {
  // The factor 1000 exceeds the largest byte, 255, so length and first byte can't mix: 'a', 'b'
  // gives 2 * 1000 + 97 = 2097. Bytes after the first aren't compared.
  return b.empty() ? 0 : static_cast<std::int64_t>(b.size()) * 1000 + b[0];
}
step field(std::size_t n, std::int64_t want) {
  return {[n](packetReader& r) { return summary(r.bytes(n, "field")); }, want};
}
step prefixed8(std::int64_t want) {
  return {[](packetReader& r) { return summary(r.prefixed8("text")); }, want};
}
step prefixed16(std::int64_t want) {
  return {[](packetReader& r) { return summary(r.prefixed16("text")); }, want};
}
step prefixed32(std::int64_t want) {
  return {[](packetReader& r) { return summary(r.prefixed32("text")); }, want};
}
step skip(std::size_t n) {
  // A skip has no value to check, so the step answers a constant 0; a failure shows in the
  // reader's final error and in the reads after it.
  return {[n](packetReader& r) {
            r.skip(n, "gap");
            return 0;
          },
          0};
}
step seek(std::size_t to) {
  return {[to](packetReader& r) {
            r.seek(to, "record");
            return 0;
          },
          0};
}

TEST(PacketReader, ReadsInOrderAndKeepsTheFirstFailure) {
  const std::vector<readerCase> cases = {
      {"widths",
       {0x01, 0x02, 0x03, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE},
       {u8(1), u16(0x0203), i16(-2), u32(0x80000001), i32(-2)},
       "",
       13},
      {"empty input", {}, {u8(0)}, "short read of u8 at offset 0: 1 bytes needed, 0 left", 0},
      {"a short word keeps the offset at its start",
       {0, 0, 0, 7, 1, 2},
       {u32(7), u32(0)},
       "short read of u32 at offset 4: 4 bytes needed, 2 left",
       4},
      {"later reads answer zero and keep the first error",
       {0xAA, 0xBB, 0xCC},
       {u16(0xAABB), u32(0), u8(0), field(1, 0)},
       "short read of u32 at offset 2: 4 bytes needed, 1 left",
       2},
      {"reads after a failed seek answer zero",
       {1, 2, 3},
       {seek(9), u8(0), seek(0), u8(0)},
       "seek to record at offset 9: past the end of 3 bytes",
       0},
      {"seek back and to the very end", {5, 6, 7}, {seek(2), u8(7), seek(0), u8(5), seek(3)}, "", 3},
      {"skip past the end",
       {1, 2},
       {skip(1), skip(2), u8(0)},
       "short read of gap at offset 1: 2 bytes needed, 1 left",
       1},
      {"byte fields",
       {9, 8, 7},
       {field(2, 2009), field(0, 0), field(2, 0)},
       "short read of field at offset 2: 2 bytes needed, 1 left",
       2},
      {"prefixed fields of each width",
       {2, 'a', 'b', 0, 1, 'c', 0, 0, 0, 1, 'd'},
       {prefixed8(2097), prefixed16(1099), prefixed32(1100)},
       "",
       11},
      {"a short prefixed field is reported from its length",
       {0, 0, 0, 9, 'a'},
       {prefixed32(0)},
       "short read of text at offset 0: 13 bytes needed, 5 left",
       0},
      {"a short length prefix", {0}, {prefixed16(0)}, "short read of text at offset 0: 2 bytes needed, 1 left", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    packetReader r(c.input);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(c.steps[i].read(r), c.steps[i].want) << "step " << i;
    }
    EXPECT_EQ(r.ok(), c.err.empty());
    EXPECT_EQ(r.err().message(), c.err);
    EXPECT_EQ(r.offset(), c.offset);
    EXPECT_EQ(r.remaining(), c.input.size() - c.offset);
  }
}

TEST(PacketReader, FloatsAreBigEndianIEEE) {
  const bytes in = {0x3F, 0x80, 0x00, 0x00, 0xC1, 0x24, 0x00, 0x00};
  packetReader r(in);
  EXPECT_EQ(r.f32("a"), 1.0f);
  // 0xC1240000 has the sign bit set, exponent 130 - 127 = 3 and fraction 0.28125, so it is
  // -(1.28125 * 8) = -10.25. The value is exact in binary, which allows EXPECT_EQ.
  EXPECT_EQ(r.f32("b"), -10.25f);
  // All 8 bytes are used up, so this read answers zero and turns ok() false.
  EXPECT_EQ(r.f32("c"), 0.0f);
  EXPECT_FALSE(r.ok());
}

TEST(PacketWriter, WritesWhatTheReaderReads) {
  packetWriter w;
  w.u8(0x7F);
  w.u16(0xBEEF);
  w.u32(0x01020304);
  w.i32(-5);
  w.f32(-10.25f);
  w.zeros(2);
  const bytes tail = {0xAB};
  w.bytes(tail);
  // Offset 3 is where the u32 begins, after 1 byte of u8 and 2 of u16. The patch replaces those
  // four bytes in place and leaves the length alone.
  w.patchU32(3, 0x0A0B0C0D);
  EXPECT_EQ(w.take(), (bytes{0x7F, 0xBE, 0xEF, 0x0A, 0x0B, 0x0C, 0x0D, 0xFF, 0xFF, 0xFF, 0xFB, 0xC1, 0x24, 0x00, 0x00,
                             0x00, 0x00, 0xAB}));
}

TEST(PacketWriter, GrowsPastItsRoomAndTakesOnlyWhatWasWritten) {
  packetWriter w(3);
  bytes want;
  for (std::uint32_t i = 0; i < 40; ++i) {
    // The multiplier repeats i in all four bytes, 5 becoming 0x05050505, so the expected bytes
    // don't depend on byte order.
    w.u32(i * 0x01010101u);
    for (int k = 0; k < 4; ++k) want.push_back(static_cast<std::uint8_t>(i));
  }
  w.bytes(std::array<std::uint8_t, 3>{1, 2, 3});
  want.insert(want.end(), {1, 2, 3});
  EXPECT_EQ(w.size(), want.size());
  // Has to come before take(), which empties the writer.
  EXPECT_TRUE(std::ranges::equal(w.written(), want));
  EXPECT_EQ(w.take(), want);
  // A taken writer starts again from nothing.
  EXPECT_EQ(w.size(), 0u);
  w.u16(0x0102);
  EXPECT_EQ(w.take(), (bytes{0x01, 0x02}));
}

TEST(Bytes, BigEndianHelpersAndPadding) {
  bytes b(6);
  putU16(b, 0, 0x1234);
  putU32(b, 2, 0xDEADBEEF);
  EXPECT_EQ(b, (bytes{0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(getU16(b, 0), 0x1234);
  EXPECT_EQ(getU32(b, 2), 0xDEADBEEFu);
  EXPECT_EQ(paddedLength(0), 0u);
  // 29 is rounded up to 32, while 0 and 32 already lie on a boundary and get no padding.
  EXPECT_EQ(paddedLength(29), 32u);
  EXPECT_EQ(paddedLength(32), 32u);
}

}  // namespace
}  // namespace qv
