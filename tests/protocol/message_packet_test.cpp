#include "protocol/message_packet.hpp"
#include "protocol/packed_messages.hpp"
#include "protocol/envelope.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv {
namespace {

TEST(MessagePacket, BuildsTheEnvelopeAndPadsTheBody) {
  const std::vector<std::uint8_t> body = {0xAA, 0xBB, 0xCC};
  const std::vector<std::uint8_t> want = {
      0x00, 0x01, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x27,  // frame, type 10, length 39
      0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,  // words 2 and 1
      0x00, 0x00, 0x00, 0x00,                          // not compressed
      0x36, 0x51, 0x00, 0x78, 0x00, 0x00, 0xC3, 0x50,  // message type, identity type 50000
      0x00, 0x0F, 0x42, 0x45, 0x00, 0x00, 0x00, 0x00,  // instance 1,000,005, zero word
      0xAA, 0xBB, 0xCC, 0x00,                          // body and padding
  };
  EXPECT_EQ(messagePacket(removalMessage, characterIdentity, 1'000'005, body), want);
  EXPECT_EQ(messagePacket(removalMessage, characterIdentity, 1).size(), 36u);
}

// Packed messages hold the same bytes as the separately built ones, in their
// order, each found again at its own start; empty ones are left out.
TEST(PackedMessages, HoldTheSameMessagesOneAfterAnother) {
  const std::vector<std::uint8_t> body = {0xAA, 0xBB, 0xCC};
  const gameMessages separate = {
      messagePacket(removalMessage, characterIdentity, 7, body), characterStatPacket(7, 16, 0x01020304), {},
      messagePacket(characterMessage, characterIdentity, 8),     characterStatPacket(8, 156, 300),
  };
  packedMessages packed;
  packed.message(removalMessage, characterIdentity, 7, body);
  packed.characterStat(7, 16, 0x01020304);
  packed.add(std::vector<std::uint8_t>{});
  packed.add(gameMessages{separate[3], {}});
  packed.characterStat(8, 156, 300);

  gameMessages want;
  for (const auto& m : separate) {
    if (!m.empty()) want.push_back(m);
  }
  ASSERT_EQ(packed.size(), want.size());
  EXPECT_EQ(packed.messages(), want);
  std::size_t bytes = 0;
  const auto views = packed.views();
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(std::ranges::equal(packed[i], want[i])) << i;
    EXPECT_EQ(views[i].data(), packed[i].data()) << i;
    bytes += want[i].size();
  }
  EXPECT_EQ(packed.byteSize(), bytes);
  // One after another: each message starts where the one before it ends.
  for (std::size_t i = 1; i < views.size(); ++i) EXPECT_EQ(views[i].data(), views[i - 1].data() + views[i - 1].size());
  EXPECT_TRUE(packedMessages{}.empty());
}

}  // namespace
}  // namespace qv
