#include "protocol/message_packet.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv
