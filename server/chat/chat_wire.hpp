#pragma once
// The chat protocol's bytes, the same over the chat port and a browser chat
// stream: a frame is a 16-bit big-endian packet type, a 16-bit big-endian
// body length and the body, nothing else. Inside bodies numbers are unsigned
// big-endian and a text is a 16-bit byte count and the bytes. This is the one
// place that builds or takes apart chat packets; the frame reader on a
// connection is `readChatPacket` (net/framing.hpp).
#include "task/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

using chatBytes = std::vector<std::uint8_t>;

// Packet types.
namespace chatPacket {
// From the client.
inline constexpr std::uint16_t login = 0;
inline constexpr std::uint16_t nameLookup = 21;
inline constexpr std::uint16_t tell = 30;
inline constexpr std::uint16_t addBuddy = 40;
inline constexpr std::uint16_t removeBuddy = 41;
inline constexpr std::uint16_t channelMessage = 65;
inline constexpr std::uint16_t echo = 100;
inline constexpr std::uint16_t command = 120;
// From the server (besides tell, channel message and echo above).
inline constexpr std::uint16_t loginSeed = 0;
inline constexpr std::uint16_t loginAccepted = 5;
inline constexpr std::uint16_t characterName = 20;
inline constexpr std::uint16_t nameAnswer = 21;
inline constexpr std::uint16_t vicinity = 34;
inline constexpr std::uint16_t systemMessage = 36;
inline constexpr std::uint16_t buddyStatus = 40;
inline constexpr std::uint16_t buddyRemoved = 41;
inline constexpr std::uint16_t channelJoined = 60;
inline constexpr std::uint16_t channelLeft = 61;
}  // namespace chatPacket

// The most bytes a body (and a text) can hold.
inline constexpr std::size_t chatBodyLimit = 0xFFFF;
inline constexpr std::size_t chatFrameHeader = 4;
// The answer of a name look-up that found nobody.
inline constexpr std::uint32_t chatNobody = 0xFFFFFFFF;

// A channel: its kind byte and number, 5 bytes on the wire.
struct chatChannel {
  std::uint8_t kind = 0;
  std::uint32_t number = 0;
  bool operator==(const chatChannel&) const = default;
};
inline constexpr chatChannel globalChatChannel{0x87, 1};
inline constexpr std::uint8_t teamChannelKind = 2;
inline constexpr chatChannel teamChatChannel(std::uint32_t team) { return {teamChannelKind, team}; }

// Builds one body; `frame` wraps it with its exact length.
class chatWriter {
 public:
  chatWriter& u8(std::uint8_t v);
  chatWriter& u16(std::uint16_t v);
  chatWriter& u32(std::uint32_t v);
  chatWriter& bytes(std::span<const std::uint8_t> b);
  // A text: its 16-bit byte count, then the bytes (at most chatBodyLimit;
  // a longer one is cut, which no caller's limits allow to happen).
  chatWriter& text(std::span<const std::uint8_t> b);
  chatWriter& text(std::string_view s);
  chatWriter& channel(chatChannel c);
  // The frame of packet `type` around the body written so far.
  chatBytes frame(std::uint16_t type) const;

 private:
  chatBytes body_;
};

// Reads a body from the front; every read fails (false / nullopt) when the
// bytes run out, and the reader stays where it was.
class chatReader {
 public:
  explicit chatReader(std::span<const std::uint8_t> body) : rest_(body) {}
  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16();
  std::optional<std::uint32_t> u32();
  std::optional<std::span<const std::uint8_t>> take(std::size_t n);
  // A text: its count and that many bytes.
  std::optional<std::span<const std::uint8_t>> text();
  std::optional<chatChannel> channel();
  bool empty() const { return rest_.empty(); }
  std::size_t remaining() const { return rest_.size(); }

 private:
  std::span<const std::uint8_t> rest_;
};

// Whether `metadata` is valid message metadata: empty; a block 0; a block 1;
// or a block 0 then a block 1, and nothing after the last block. Block 0 is
// the byte 0, 12 bytes not looked at and two texts; block 1 the byte 1, 2
// bytes not looked at and two texts; no text of a block holds a zero byte.
bool validChatMetadata(std::span<const std::uint8_t> metadata);

// The server's packets.
chatBytes chatLoginSeedPacket(std::span<const std::uint8_t> seed);
chatBytes chatLoginAcceptedPacket();
chatBytes chatCharacterNamePacket(std::uint32_t id, std::string_view name);
chatBytes chatNameAnswerPacket(std::uint32_t id, std::span<const std::uint8_t> name);
chatBytes chatSystemPacket(std::string_view text);
chatBytes chatBuddyStatusPacket(std::uint32_t buddy, bool connected, std::span<const std::uint8_t> metadata);
chatBytes chatBuddyRemovedPacket(std::uint32_t buddy);
// Joining "Global" or "Team": the channel, its name, then six zero bytes.
chatBytes chatChannelJoinedPacket(chatChannel channel);
chatBytes chatChannelLeftPacket(chatChannel channel);
chatBytes chatEchoPacket(std::span<const std::uint8_t> body);

// The login packet's one field the server uses: the claimed character.
// "invalid chat authentication" for another type or under 8 bytes; "invalid
// chat character credentials" when the two texts after the id do not fit
// exactly.
result<std::uint32_t> parseChatLogin(std::uint16_t type, std::span<const std::uint8_t> body);

// The login errors (compared by identity).
const error& invalidChatAuthentication();
const error& invalidChatCredentials();

}  // namespace qv
