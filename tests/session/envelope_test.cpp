// The playfield message of a zone entry. (Here rather than beside the other
// session tests, whose player limit test stands in its own connection record.)
#include "session/envelope.hpp"

#include "protocol/bytes.hpp"
#include "protocol/envelope.hpp"

#include <gtest/gtest.h>

#include <bit>

namespace qv {
namespace {

using bytes = std::vector<std::uint8_t>;

TEST(PlayfieldPacket, DescribesThePlayfieldRecordAndThePosition) {
  gameContent content;
  // Origin and name are set to values that can be found again in the body; the name adds four
  // bytes after the fixed part.
  content.Playfields[950] = Playfield{.Name = "Hall", .Origin = {11, 22}};
  character c;
  c.playfield = 950;
  c.position = {1.5f, -2, 300.25f};
  const bytes p = playfieldPacket(content, c);
  // 36 header bytes, 61 fixed body bytes and 4 for the name make 101. The vector is padded beyond
  // that, while the length at offset 6 stays at 101.
  ASSERT_EQ(p.size(), paddedLength(36 + 61 + 4));
  EXPECT_EQ(getU16(p, 6), 36 + 61 + 4);
  EXPECT_EQ(getU32(p, 20), playfieldMessage);
  EXPECT_EQ(getU32(p, 24), 40016u);
  EXPECT_EQ(getU32(p, 28), 950u);
  const auto body = std::span(p).subspan(36);
  EXPECT_EQ(getU32(body, 0), 4u);
  EXPECT_EQ(getU32(body, 4), std::bit_cast<std::uint32_t>(1.5f));
  EXPECT_EQ(getU32(body, 8), std::bit_cast<std::uint32_t>(-2.0f));
  EXPECT_EQ(getU32(body, 12), std::bit_cast<std::uint32_t>(300.25f));
  EXPECT_EQ(body[16], 0x61);
  // Eleven words from offset 17 end at 17 + 44 = 61, where the name starts. The origin is at 49
  // and 53, and the last word is the name's length.
  const std::uint32_t words[] = {51100, 950, 950, 0, 40016, 950, 0, 0, 11, 22, 4};
  for (std::size_t i = 0; i < std::size(words); ++i) EXPECT_EQ(getU32(body, 17 + 4 * i), words[i]) << i;
  EXPECT_EQ(std::string(body.begin() + 61, body.begin() + 65), "Hall");
  // What follows the name is padding and must be zero.
  EXPECT_EQ(bytes(body.begin() + 65, body.end()), bytes(paddedLength(p.size()) - 101, 0));
}

TEST(PlayfieldPacket, APlayfieldWithoutARecordHasNoOriginAndNoName) {
  gameContent content;
  character c;
  c.playfield = 4242;
  const bytes p = playfieldPacket(content, c);
  ASSERT_EQ(getU16(p, 6), 36 + 61);
  const auto body = std::span(p).subspan(36);
  // Origin and name length are zero, yet the playfield id is still sent at offset 21.
  EXPECT_EQ(getU32(body, 49), 0u);
  EXPECT_EQ(getU32(body, 53), 0u);
  EXPECT_EQ(getU32(body, 57), 0u);
  EXPECT_EQ(getU32(body, 21), 4242u);
}

}  // namespace
}  // namespace qv
