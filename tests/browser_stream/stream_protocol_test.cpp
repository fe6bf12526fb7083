/*
 * Checks how the stream's messages are read and written: JSON handshakes and controls, decimal
 * offsets, and binary frames with a position in front. Offsets are strings inside the JSON, and
 * the message parsers hand them over as they stand; parseStreamOffset is the step that judges
 * whether one is a number. Bad input yields no value.
 */
#include "browser_stream/stream_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

TEST(StreamProtocol, HandshakeNeedsAnObjectOfStringMembers) {
  struct row {
    const char* text;
    bool ok;
  };
  const row rows[] = {
      {R"({"stream":"s","received":"1","acknowledged":"2"})", true},
      {R"({"stream":"s","received":"1"})", true},  // a missing member reads as empty
      {R"({"stream":null,"received":"0","acknowledged":"0","extra":5})", true},
      {R"({"stream":"s","received":0,"acknowledged":"0"})", false},  // a number is not a string
      {R"({"stream":"s","received":"0","acknowledged":true})", false},
      {R"(["stream"])", false},
      {R"("text")", false},
      {R"({"stream":"s")", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(parseStreamHandshake(r.text).has_value(), r.ok) << r.text;
  const auto hs = parseStreamHandshake(R"({"stream":"abc","received":"7"})");
  ASSERT_TRUE(hs);
  EXPECT_EQ(hs->stream, "abc");
  EXPECT_EQ(hs->received, "7");
  EXPECT_EQ(hs->acknowledged, "");
}

TEST(StreamProtocol, OffsetsAreStrictUnsignedDecimals) {
  EXPECT_EQ(parseStreamOffset("0"), 0u);
  // Leading zeros are allowed. The largest accepted value is 2^64 - 1; one more is refused and
  // does not wrap to 0.
  EXPECT_EQ(parseStreamOffset("007"), 7u);
  EXPECT_EQ(parseStreamOffset("18446744073709551615"), UINT64_MAX);
  for (const char* bad :
       {"", "18446744073709551616", "-1", "+1", " 1", "1 ", "0x10", "1e3", "1.0", "99999999999999999999"}) {
    EXPECT_FALSE(parseStreamOffset(bad)) << bad;
  }
}

TEST(StreamProtocol, ControlMessages) {
  auto c = parseStreamControl(R"({"received":"12"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->received, "12");
  EXPECT_FALSE(c->close);
  c = parseStreamControl(R"({"close":true,"received":"x"})");
  // "x" is no offset, yet the message is accepted: the parser checks that received is a string,
  // not what it says.
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->close);
  c = parseStreamControl(R"({"close":false})");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->close);
  EXPECT_EQ(c->received, "");
  EXPECT_FALSE(parseStreamControl(R"({"close":"yes"})"));
  EXPECT_FALSE(parseStreamControl(R"({"received":12})"));
  EXPECT_FALSE(parseStreamControl("not json"));
}

TEST(StreamProtocol, FramesCarryABigEndianPosition) {
  const std::vector<std::uint8_t> payload{1, 2, 3};
  const auto frame = streamFrame(0x0102030405060708ull, payload);
  ASSERT_EQ(frame.size(), 11u);
  // Eight bytes of position, highest first, then the payload: 8 + 3 = 11. Seven bytes are too few
  // to hold a position.
  EXPECT_EQ(frame[0], 1);
  EXPECT_EQ(frame[7], 8);
  EXPECT_EQ(frame[8], 1);
  EXPECT_EQ(streamFramePosition(frame), 0x0102030405060708ull);
  EXPECT_FALSE(streamFramePosition(std::span(frame.data(), 7)));
  EXPECT_EQ(streamAcknowledgement(42), R"({"received":"42"})");
}

}  // namespace
}  // namespace qv
