/*
 * Checks the conversion between native movement records of 32-bit values and the shorter later
 * records of 15 or 17 bytes. nativeRecord builds the input of the encoders and readNative takes
 * the output of the decoders apart, so the tables can state plain numbers. The base functions
 * handle the same record without its angle, and their results are compared with the start of the
 * full ones. The remaining tests cover lost precision, a quaternion of length zero and records
 * that are too short.
 */
#include "protocol/movement_records.hpp"

#include "protocol/packet_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qv {
namespace {

using bytes = std::vector<std::uint8_t>;

struct nativeMove {
  // The defaults describe a record at the origin with no rotation; qw must be 1 for that, as four
  // zeros are not a rotation.
  std::uint32_t action = 0;
  float x = 0, y = 0, z = 0;
  float qx = 0, qy = 0, qz = 0, qw = 1;
  float angle = 0;
};

// Ten words, 40 bytes, in the order of the native record; the zero word at the end is not needed
// by the encoders.
bytes nativeRecord(const nativeMove& m) {
  packetWriter w;
  w.u32(m.action);
  for (float v : {m.x, m.y, m.z, m.qx, m.qy, m.qz, m.qw, m.angle}) w.f32(v);
  w.u32(0);
  return w.take();
}

nativeMove readNative(std::span<const std::uint8_t> b) {
  packetReader r(b);
  nativeMove m;
  m.action = r.u32("action");
  m.x = r.f32("x");
  m.y = r.f32("y");
  m.z = r.f32("z");
  m.qx = r.f32("qx");
  m.qy = r.f32("qy");
  m.qz = r.f32("qz");
  m.qw = r.f32("qw");
  // A shorter record leaves the angle at 0.
  if (b.size() >= 40) m.angle = r.f32("angle");
  return m;
}

TEST(MovementRecords, EncodesToGoldenBytes) {
  struct row {
    std::string name;
    nativeMove in;
    bytes want;  // the 17-byte record; its first 15 bytes are the base record
  };
  // x and z are scaled by 8, y by 16, the quaternion by 16384 and the angle by 2048, then cut
  // toward zero: -0.03 * 16 = -0.48 gives 0 and -1 * 2048 gives 0xF800. Of larger results the low
  // 16 bits remain, so 8192 * 8 = 65536 writes 0. The action keeps its low byte: 0x1234 becomes
  // 0x34.
  const std::vector<row> rows = {
      {"resolution and the unmasked action byte",
       {148, 10.3f, 2.07f, 5.06f, 0, 0, 0, 1, 0.5f},
       {0x94, 0x00, 0x52, 0x00, 0x21, 0x00, 0x28, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0x04, 0x00}},
      {"truncation toward zero and negative values",
       {20, 0.1f, -0.03f, 1.0f, -0.5f, 0, 0, 0, -1.0f},
       {0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0xE0, 0x00, 0, 0, 0, 0, 0, 0, 0xF8, 0x00}},
      {"only the low 16 bits remain",
       {0x1234, 8192.0f, -2048.0f, 8191.875f, 0, 0, 0, 1, 0},
       {0x34, 0x00, 0x00, 0x80, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0x00, 0x00}},
      {"values with no 32-bit integer write 0",
       {1, std::numeric_limits<float>::quiet_NaN(), 3e9f, -3e9f, std::numeric_limits<float>::infinity(), 0, 0, 1, 0},
       {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const bytes native = nativeRecord(r.in);
    const auto full = encodeMovement1491(native);
    ASSERT_TRUE(full.has_value()) << full.error().message();
    EXPECT_EQ(bytes(full->begin(), full->end()), r.want);
    // The base encoder needs only the first 32 bytes.
    const auto base = encodeMovementBase1491(std::span(native).first(32));
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(bytes(base->begin(), base->end()), bytes(r.want.begin(), r.want.begin() + 15));
  }
}

TEST(MovementRecords, DecodesToNativeValues) {
  struct row {
    std::string name;
    bytes in;
    nativeMove want;
  };
  // Decoding masks the action to seven bits, so 0x94 becomes 20. In x, 0xFFFF is unsigned and
  // gives 65535 / 8 = 8191.875, while in y it is signed and gives -1 / 16. A quaternion with just
  // w = 0x2000, or 0.5, is scaled up to 1.
  const std::vector<row> rows = {
      {"extremes of the position",
       {0x94, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0x40, 0x00, 0x08, 0x00},
       {20, 8191.875f, -0.0625f, 0.125f, 0, 0, 0, 1, 1.0f}},
      {"the quaternion is normalised",
       {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x00, 0xF8, 0x00},
       {1, 0, 0, 0, 0, 0, 0, 1, -1.0f}},
      {"a half turn about y",
       {0x7F, 0, 8, 0, 0x10, 0, 0, 0, 0, 0x2D, 0x41, 0, 0, 0x2D, 0x41, 0, 0},
       {127, 1.0f, 1.0f, 0, 0, 0.70710677f, 0, 0.70710677f, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto full = decodeMovement1491(r.in);
    ASSERT_TRUE(full.has_value()) << full.error().message();
    EXPECT_EQ(full->size(), 40u);
    const nativeMove got = readNative(*full);
    EXPECT_EQ(got.action, r.want.action);
    EXPECT_EQ(got.x, r.want.x);
    EXPECT_EQ(got.y, r.want.y);
    EXPECT_EQ(got.z, r.want.z);
    // Normalising rounds, so the quaternion is compared with a small tolerance; position and angle
    // are divided by powers of two and must match exactly.
    EXPECT_FLOAT_EQ(got.qx, r.want.qx);
    EXPECT_FLOAT_EQ(got.qy, r.want.qy);
    EXPECT_FLOAT_EQ(got.qz, r.want.qz);
    EXPECT_FLOAT_EQ(got.qw, r.want.qw);
    EXPECT_EQ(got.angle, r.want.angle);
    EXPECT_EQ(bytes(full->begin() + 36, full->end()), bytes(4, 0));

    const auto base = decodeMovementBase1491(std::span(r.in).first(15));
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(bytes(base->begin(), base->end()), bytes(full->begin(), full->begin() + 32));
  }
}

TEST(MovementRecords, RoundTripLosesWhatIsBelowTheResolution) {
  const bytes native = nativeRecord({5, 10.3f, 2.07f, 5.06f, 0, 0, 0, 1, 0.3f});
  const auto later = encodeMovement1491(native);
  ASSERT_TRUE(later.has_value());
  const auto back = decodeMovement1491(*later);
  ASSERT_TRUE(back.has_value());
  const nativeMove m = readNative(*back);
  EXPECT_EQ(m.action, 5u);
  // 10.3 * 8 = 82.4 is cut to 82, and 82 / 8 = 10.25; the angle becomes 614 because 0.3 * 2048 =
  // 614.4.
  EXPECT_EQ(m.x, 10.25f);
  EXPECT_EQ(m.y, 2.0625f);
  EXPECT_EQ(m.z, 5.0f);
  EXPECT_EQ(m.qw, 1.0f);
  EXPECT_EQ(m.angle, 614.0f / 2048.0f);
}

// Normalising divides by the length, here 0 / 0. The decoder still succeeds, so a caller has to
// look for NaN itself.
TEST(MovementRecords, AZeroQuaternionDecodesToNaN) {
  const bytes later(17, 0);
  const auto m = decodeMovement1491(later);
  ASSERT_TRUE(m.has_value());
  const nativeMove got = readNative(*m);
  EXPECT_TRUE(std::isnan(got.qx) && std::isnan(got.qw));
  EXPECT_EQ(got.x, 0.0f);
}

TEST(MovementRecords, ShortRecordsAreRefused) {
  const bytes native = nativeRecord({});
  const bytes later(17, 0);
  // 36 bytes reach to the end of the angle and 32 to the end of the quaternion; the later records
  // need 17 and 15.
  for (std::size_t n = 0; n < 36; ++n) {
    EXPECT_FALSE(encodeMovement1491(std::span(native).first(n)).has_value()) << n;
    if (n < 32) {
      EXPECT_FALSE(encodeMovementBase1491(std::span(native).first(n)).has_value()) << n;
    }
  }
  for (std::size_t n = 0; n < 17; ++n) {
    EXPECT_FALSE(decodeMovement1491(std::span(later).first(n)).has_value()) << n;
    if (n < 15) {
      EXPECT_FALSE(decodeMovementBase1491(std::span(later).first(n)).has_value()) << n;
    }
  }
  // With 34 bytes the angle at offset 32 is the first value that does not fit.
  EXPECT_EQ(encodeMovement1491(std::span(native).first(34)).error().message(),
            "short read of movement angle at offset 32: 4 bytes needed, 2 left");
  EXPECT_TRUE(encodeMovement1491(std::span(native).first(36)).has_value());
}

}  // namespace
}  // namespace qv
