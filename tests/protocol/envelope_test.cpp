// The envelope of game messages and the bounded inflation of client messages.
#include "protocol/envelope.hpp"
#include "protocol/inflate.hpp"
#include "protocol/message_packet.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

namespace qv {
namespace {

using bytes = std::vector<std::uint8_t>;

// Reads four bytes in big-endian order, so 00 00 00 02 gives 2. It checks no bounds: b must hold
// at least at + 4 bytes.
std::uint32_t word(const bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST(Envelope, PadsTheBodyAndKeepsTheUnpaddedLength) {
  // The header alone is 36 bytes, already a multiple of four, so an empty body gets no padding.
  const bytes empty = messagePacket(characterReadyMessage, characterIdentity, 9);
  ASSERT_EQ(empty.size(), 36u);
  EXPECT_EQ(empty[6] << 8 | empty[7], 36);

  const bytes body(13, 0xEE);
  const bytes p = messagePacket(characterStatMessage, characterIdentity, 9, body);
  ASSERT_EQ(p.size(), 52u);
  // 36 + 13 = 49 goes into the length field, while the buffer grows to 52; a reader finds the end
  // of the body through this field, not through the buffer's size.
  EXPECT_EQ(p[6] << 8 | p[7], 49);
  EXPECT_EQ(bytes(p.begin() + 36, p.begin() + 49), body);
  EXPECT_EQ(bytes(p.begin() + 49, p.end()), bytes(3, 0));
  EXPECT_EQ(word(p, 8), 2u);
  EXPECT_EQ(word(p, 12), 1u);
  EXPECT_EQ(word(p, 16), 0u);
  EXPECT_EQ(word(p, 20), characterStatMessage);
  EXPECT_EQ(word(p, 32), 0u);
}

bytes deflated(const bytes& plain) {
  // compressBound gives the worst case for the buffer; compress then overwrites size with the
  // bytes it really wrote, and the resize cuts the unused tail.
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, plain.data(), static_cast<uLong>(plain.size())), Z_OK);
  out.resize(size);
  return out;
}

TEST(Inflate, IsBoundedAndRefusesBrokenStreams) {
  bytes limit(inflatedMessageLimit);
  for (std::size_t i = 0; i < limit.size(); ++i) limit[i] = static_cast<std::uint8_t>(i * 7);
  auto whole = inflateMessage(deflated(limit));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, limit);

  // One byte more, and a stream of zeros that would inflate a thousandfold.
  limit.push_back(1);
  EXPECT_EQ(inflateMessage(deflated(limit)).error().message(), "inflated game message exceeds 1048576 bytes");
  EXPECT_EQ(inflateMessage(deflated(bytes(64 << 20, 0))).error().message(),
            "inflated game message exceeds 1048576 bytes");

  // Cutting three bytes breaks the stream's four-byte Adler-32 trailer, so the data is complete
  // but the stream never reaches its end.
  const bytes small = deflated({1, 2, 3, 4});
  EXPECT_EQ(inflateMessage(bytes(small.begin(), small.end() - 3)).error().message(), "unexpected EOF");
  EXPECT_FALSE(inflateMessage(bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_FALSE(inflateMessage({}));
}

}  // namespace
}  // namespace qv
