// The creation conversation's packets: what the server sends, and which
// creation requests it reads, refuses as malformed, or refuses for the name.
#include "browser/browser_creation.hpp"

#include "creation_payload.hpp"
#include "protocol/bytes.hpp"
#include "support/shipped_content.hpp"
#include "world/world_services.hpp"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::creationChoice;
using testing::creationPayload;

TEST(CreationPackets, ServerPacketsHaveTheirHeaderLengthAndPadding) {
  const std::string_view text = creationChallenge;
  // The text is sent with a closing zero byte, which makes the challenge's body 33 bytes long.
  std::vector<std::uint8_t> challengeBody(text.begin(), text.end());
  challengeBody.push_back(0);
  // length is what the header states and written is the full size with padding. The header takes
  // 20 bytes, so the challenge is 20 + 33 = 53, padded to 56, the next multiple of four. The name
  // packet is 20 + 2 + 7 = 29, padded to 32, and a packet with one 32-bit word is 24 and needs no
  // padding.
  struct packetCase {
    std::vector<std::uint8_t> bytes;
    std::uint32_t opcode;
    std::uint16_t length;
    std::size_t written;
  };
  const std::vector<packetCase> cases = {
      {creationPacket(creationOpcode::challenge, challengeBody), 0x24, 53, 56},
      {creationWordPacket(creationOpcode::emptyList, 0), 0x0E, 24, 24},
      {creationNamePacket("Barnaby"), 0x56, 29, 32},
      {creationWordPacket(creationOpcode::refused, 31), 0x10, 24, 24},
      {creationWorldAddressPacket(7501, 7502), 0x17, 38, 40},
  };
  for (const packetCase& k : cases) {
    SCOPED_TRACE(k.opcode);
    ASSERT_EQ(k.bytes.size(), k.written);
    EXPECT_EQ(getU16(k.bytes, 0), 1);
    EXPECT_EQ(getU16(k.bytes, 2), 1);
    EXPECT_EQ(getU16(k.bytes, 4), 1);
    // The stated length leaves the padding out, so a reader has to round it up to find where the
    // next packet starts.
    EXPECT_EQ(getU16(k.bytes, 6), k.length);
    EXPECT_EQ(getU32(k.bytes, 8), 1u);
    EXPECT_EQ(getU32(k.bytes, 12), 0u);
    EXPECT_EQ(getU32(k.bytes, 16), k.opcode);
    for (std::size_t i = k.length; i < k.written; ++i) EXPECT_EQ(k.bytes[i], 0) << i;
  }
  EXPECT_EQ(text.size(), 32u);
  const auto address = creationWorldAddressPacket(7501, 7502);
  EXPECT_EQ(getU32(address, 20), 7501u);
  EXPECT_EQ((std::vector<std::uint8_t>(address.begin() + 24, address.begin() + 28)),
            (std::vector<std::uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(getU16(address, 28), 7502);
  const auto name = creationNamePacket("Barnaby");
  // The name has a 16-bit length before it and no closing zero: 22 + 7 is 29, the whole stated
  // length.
  EXPECT_EQ(getU16(name, 20), 7);
  EXPECT_EQ(std::string(name.begin() + 22, name.begin() + 29), "Barnaby");
}

TEST(CreationPackets, RequestsAreReadExactlyAsLaidOut) {
  const auto valid = parseNativeCreationRequest(creationPayload({}));
  ASSERT_TRUE(valid) << valid.error();
  EXPECT_EQ(valid->name, "Newhero");
  EXPECT_EQ(valid->breed, 1u);
  EXPECT_EQ(valid->sex, 2u);
  EXPECT_EQ(valid->profession, 1u);
  EXPECT_EQ(valid->height, 100u);
  EXPECT_EQ(valid->build, 1u);
  // Both blocks may be empty, and a name in small letters is accepted and comes back with its
  // first letter raised.
  const auto lower =
      parseNativeCreationRequest(creationPayload({.name = "newhero", .firstBlock = 0, .secondBlock = 0}));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->name, "Newhero");

  struct refusalCase {
    std::string what;
    std::vector<std::uint8_t> payload;
    std::uint32_t reason;
  };
  // Each call starts from a fresh valid payload and alters one byte, so a refusal can be put down
  // to that byte.
  const auto changed = [](std::size_t at, std::uint8_t value) {
    auto p = creationPayload({});
    p[at] = value;
    return p;
  };
  auto longer = creationPayload({});
  longer.push_back(0);
  auto shorter = creationPayload({});
  shorter.pop_back();
  auto hugeBlock = creationPayload({});
  // The 7 is the length of Newhero, so these offsets hold for the default name alone. The value is
  // near the top of 32 bits: adding 16 to it in 32-bit arithmetic wraps to 0, so a bounds check
  // that adds before comparing could let the block through.
  putU32(hugeBlock, 49 + 7 + 16, 0xFFFFFFF0);  // L1
  auto hugeSecond = creationPayload({});
  putU32(hugeSecond, 49 + 7 + 24 + 3, 0xFFFFFFF0);  // L2
  // Reason 9 covers wrong sizes, wrong fixed values and choices out of range, including names of 3
  // or 13 characters. Reason 31 is for a name of acceptable length that breaks the naming rule:
  // Ab12cd has a digit among its first four characters.
  const std::vector<refusalCase> cases = {
      {"one byte longer", longer, 9},
      {"one byte shorter", shorter, 9},
      {"first value", changed(3, 5), 9},
      {"marker byte", changed(8, 0x62), 9},
      {"second value", changed(40, 5), 9},
      {"name too short", creationPayload({.name = "Abc"}), 9},
      {"name too long", creationPayload({.name = "Abcdefghijklm"}), 9},
      {"name refused", creationPayload({.name = "Ab12cd"}), 31},
      {"first block past the end", hugeBlock, 9},
      {"second block past the end", hugeSecond, 9},
      {"profession 13", creationPayload({.profession = 13}), 9},
      {"profession 0", creationPayload({.profession = 0}), 9},
      {"height 95", creationPayload({.height = 95}), 9},
      {"build 3", creationPayload({.build = 3}), 9},
      {"too short for anything", std::vector<std::uint8_t>(88, 0), 9},
  };
  for (const refusalCase& k : cases) {
    SCOPED_TRACE(k.what);
    const auto parsed = parseNativeCreationRequest(k.payload);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), k.reason);
  }
}

TEST(CreationPackets, TheHeadIsCountedAmongItsBreedAndSex) {
  worldServices services;
  services.content = &shippedContent();
  std::uint32_t heads = 0;
  // Each comparison adds 0 or 1, so the sum is the number of heads with breed 1 and sex 2, the
  // pair the default payload parses to.
  for (const PlayerHead& h : shippedContent().PlayerAppearances.Heads) heads += h.Breed == 1 && h.Sex == 2;
  ASSERT_GT(heads, 0u);
  // The result is used without a check; the test above shows that the default payload parses.
  nativeCreationRequest request = *parseNativeCreationRequest(creationPayload({}));
  request.head = heads;  // one past the last
  EXPECT_FALSE(nativeCreationCharacter(services, request));
  // The head counts from zero within its breed and sex, so heads - 1 is the last valid one.
  request.head = heads - 1;
  // Without training grounds the build fails, but the head was found.
  const auto made = nativeCreationCharacter(services, request);
  // The outer result tells whether the head was found and the inner one whether the character
  // could be built, so the two failures stay apart.
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
}

}  // namespace
}  // namespace qv
