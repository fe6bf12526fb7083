// The chat protocol's bytes: packets as they stand on the wire, the login
// packet's form and the message metadata rule.
#include "chat/chat_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

using bytes = std::vector<std::uint8_t>;

// Length in two bytes, high byte first, then the bytes as they are: "ab" becomes 0, 2, 'a', 'b'.
bytes wireText(std::string_view s) {
  bytes b{static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
bytes wireCat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Builds the fixed part of a metadata block: the tag, then filler. The size has to be at least 1,
// because the tag is written over the first byte.
bytes wireBlock(std::uint8_t tag, std::size_t size) {
  bytes b(size, 0x55);
  b[0] = tag;
  return b;
}

// The bytes are written out by hand instead of being built with the code under test. A packet
// starts with two bytes of type and two of body length, the header itself not counted.
TEST(ChatWire, PacketsAsTheyStandOnTheWire) {
  const auto str = [](std::string_view s) { return bytes(s.begin(), s.end()); };
  EXPECT_EQ(chatLoginAcceptedPacket(), (bytes{0, 5, 0, 0}));
  // The length 0x13 is 19: one byte of channel kind, four of channel id, two of name length, six
  // for "Global" and six zero bytes.
  EXPECT_EQ(chatChannelJoinedPacket(globalChatChannel),
            wireCat({{0, 0x3C, 0, 0x13, 0x87, 0, 0, 0, 1, 0, 6}, str("Global"), bytes(6, 0)}));
  EXPECT_EQ(chatChannelJoinedPacket(teamChatChannel(7)),
            wireCat({{0, 0x3C, 0, 0x11, 2, 0, 0, 0, 7, 0, 4}, str("Team"), bytes(6, 0)}));
  EXPECT_EQ(chatChannelLeftPacket(teamChatChannel(7)), (bytes{0, 0x3D, 0, 5, 2, 0, 0, 0, 7}));
  EXPECT_EQ(chatBuddyRemovedPacket(1234), (bytes{0, 0x29, 0, 4, 0, 0, 4, 0xD2}));
  // The text has 17 bytes, 0x11, and its own length field adds two, which gives the body length
  // 0x13.
  EXPECT_EQ(chatSystemPacket("Player not found."), wireCat({{0, 0x24, 0, 0x13, 0, 0x11}, str("Player not found.")}));
  EXPECT_EQ(chatBuddyStatusPacket(9, true, bytes{0xAA}), (bytes{0, 40, 0, 11, 0, 0, 0, 9, 0, 0, 0, 1, 0, 1, 0xAA}));
  EXPECT_EQ(chatNameAnswerPacket(chatNobody, str("x")), (bytes{0, 21, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF, 0, 1, 'x'}));
  const bytes seed(32, 7);
  EXPECT_EQ(chatLoginSeedPacket(seed), wireCat({{0, 0, 0, 0x22, 0, 0x20}, seed}));
  // The longest body there is still fits its frame.
  const bytes longest(chatBodyLimit, 1);
  // The body length has two bytes, so FF FF is the most it can say. One byte more would wrap
  // around, and the reader would lose its place in the stream.
  const bytes echoed = chatEchoPacket(longest);
  ASSERT_EQ(echoed.size(), 4 + chatBodyLimit);
  EXPECT_EQ(echoed[2], 0xFF);
  EXPECT_EQ(echoed[3], 0xFF);
}

TEST(ChatWire, TheLoginPacketNamesACharacterAndTwoTextsOfAnyContent) {
  // The id is the second group of four bytes. The first group holds 9, so a parser that took the
  // wrong one would answer 9 and not 42.
  const bytes idOnly{0, 0, 0, 9, 0, 0, 0, 42};
  struct loginCase {
    const char* what;
    std::uint16_t type;
    bytes body;
    std::optional<std::uint32_t> id;  // none: refused
    const error* refusal;
  };
  // The refusals fall into two kinds. Another type or fewer than eight bytes is an invalid
  // authentication; once the id is there, a fault in the two texts or a byte after them is invalid
  // credentials.
  const std::vector<loginCase> cases = {
      {"two empty texts", 0, wireCat({idOnly, wireText(""), wireText("")}), 42, nullptr},
      {"any bytes in the texts", 0, wireCat({idOnly, wireText(std::string("\0\xff", 2)), wireText("pw")}), 42, nullptr},
      {"id without texts", 0, idOnly, std::nullopt, &invalidChatCredentials()},
      {"one text", 0, wireCat({idOnly, wireText("a")}), std::nullopt, &invalidChatCredentials()},
      {"a byte after the texts", 0, wireCat({idOnly, wireText(""), wireText(""), {0}}), std::nullopt,
       &invalidChatCredentials()},
      {"a text longer than the rest", 0, wireCat({idOnly, wireText(""), {0, 9, 'a'}}), std::nullopt,
       &invalidChatCredentials()},
      {"seven bytes", 0, bytes(7, 0), std::nullopt, &invalidChatAuthentication()},
      {"another type first", 100, wireCat({idOnly, wireText(""), wireText("")}), std::nullopt,
       &invalidChatAuthentication()},
  };
  for (const auto& c : cases) {
    const auto got = parseChatLogin(c.type, c.body);
    if (c.id) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, *c.id) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      // The pointer is followed without a check, so a row without an id has to name its refusal.
      EXPECT_TRUE(is(got.error(), *c.refusal)) << c.what << ": " << got.error().message();
    }
  }
}

// Both blocks may be missing, but each may come only once and the one tagged 0 goes first. It has
// 13 fixed bytes and the one tagged 1 has 3, each followed by two texts. The shortest second block
// is therefore 3 + 2 + 2 = 7 bytes.
TEST(ChatMetadata, AcceptsTheTwoOptionalBlocksInOrder) {
  const struct {
    const char* what;
    bytes metadata;
    bool valid;
  } rows[] = {
      {"nothing", {}, true},
      {"first block", wireCat({wireBlock(0, 13), wireText("ab"), wireText("c")}), true},
      {"second block with empty texts (7 bytes)", bytes{1, 0, 0, 0, 0, 0, 0}, true},
      {"second block", wireCat({wireBlock(1, 3), wireText(""), wireText("xyz")}), true},
      {"both blocks", wireCat({wireBlock(0, 13), wireText(""), wireText(""), bytes{1, 0, 0, 0, 0, 0, 0}}), true},
      {"blocks swapped", wireCat({bytes{1, 0, 0, 0, 0, 0, 0}, wireBlock(0, 13), wireText("a"), wireText("b")}), false},
      {"first block twice",
       wireCat({wireBlock(0, 13), wireText("a"), wireText("b"), wireBlock(0, 13), wireText("a"), wireText("b")}),
       false},
      {"one text only", wireCat({wireBlock(0, 13), wireText("a")}), false},
      {"first block of 12 bytes", wireBlock(0, 12), false},
      {"text longer than the rest", wireCat({wireBlock(1, 3), wireText("a"), bytes{0, 5, 'x'}}), false},
      {"zero byte in a text", wireCat({wireBlock(1, 3), wireText("a"), wireText(std::string_view("b\0c", 3))}), false},
      {"a byte after the last block", wireCat({wireBlock(1, 3), wireText("a"), wireText("b"), bytes{7}}), false},
      {"unknown first byte", wireCat({wireBlock(2, 3), wireText("a"), wireText("b")}), false},
  };
  // Valid rows carry either filler or zeros after the tag, so those fixed bytes may hold other
  // values; a zero byte is refused only inside a text.
  for (const auto& r : rows) EXPECT_EQ(validChatMetadata(r.metadata), r.valid) << r.what;
}

}  // namespace
}  // namespace qv
