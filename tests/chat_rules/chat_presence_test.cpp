// The chat server's address message of a later-layout world join.
#include "chat_rules/chat_presence.hpp"

#include "protocol/bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// Builds the packet for one client per row and reads it back field by field: the address comes
// from the client's localAddress, the port from the zone, and what follows the text moves with its
// length n.
TEST(ChatServerPacket, NamesTheIPv4AddressTheWorldConnectionReached) {
  server zone;
  zone.worldPort = 7501;
  const struct {
    std::string local;
    std::string address;
    std::size_t padded;
  } rows[] = {
      {"127.0.0.1:7501", "127.0.0.1", 48},      // 9 characters: length 45, three zero bytes
      {"10.20.30.40:7501", "10.20.30.40", 48},  // 11: length 47
      {"[::ffff:10.0.0.12]:7501", "10.0.0.12", 48},
      {"192.168.100.200:7501", "192.168.100.200", 52},
      {"[::1]:7501", "127.0.0.1", 48},  // not IPv4: the loopback address
      {"", "127.0.0.1", 48},            // not a TCP connection
  };
  for (const auto& r : rows) {
    worldClient client;
    client.localAddress = r.local;
    const auto p = chatServerPacket(zone, client);
    const std::size_t n = r.address.size();
    ASSERT_EQ(p.size(), r.padded) << r.local;
    EXPECT_EQ(getU16(p, 0), 1);
    EXPECT_EQ(getU16(p, 2), 1);
    EXPECT_EQ(getU16(p, 4), 1);
    // The length leaves out the padding: 28 bytes before the text, n of text and two 4-byte words.
    // For 15 characters that is 51, padded to 52.
    EXPECT_EQ(getU16(p, 6), 36 + n) << r.local;
    EXPECT_EQ(getU32(p, 8), 1u);
    EXPECT_EQ(getU32(p, 12), 0u);
    EXPECT_EQ(getU32(p, 16), 0x43u);
    EXPECT_EQ(getU32(p, 20), 1u);
    EXPECT_EQ(getU32(p, 24), n);
    EXPECT_EQ(std::string(p.begin() + 28, p.begin() + 28 + static_cast<std::ptrdiff_t>(n)), r.address);
    // One above worldPort, read right behind the text without alignment: at offset 37 for 9
    // characters.
    EXPECT_EQ(getU32(p, 28 + n), 7502u);
    EXPECT_EQ(getU32(p, 32 + n), 0u);
    for (std::size_t i = 36 + n; i < p.size(); ++i) EXPECT_EQ(p[i], 0) << r.local;
  }
}

}  // namespace
}  // namespace qv
