#pragma once
// The messages of the resumable browser stream ("qv-stream-v1") and its
// limits: the handshake, the acknowledgement, the browser's control message
// and the data frame with its 64-bit position. Pure: no sockets.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::string_view streamSubprotocol = "qv-stream-v1";
inline constexpr std::size_t streamIDLength = 36;
// Every message read on a stream socket, in total.
inline constexpr std::size_t streamMessageLimit = 65536;
// The payload of one server frame; the collector reads this much at a time.
inline constexpr std::size_t streamFramePayload = 32768;
inline constexpr std::size_t streamFrameHeader = 8;
// The server's unacknowledged output.
inline constexpr std::size_t streamOutputLimit = 8388608;
inline constexpr std::chrono::seconds streamHandshakeWait{30};
inline constexpr std::chrono::seconds streamAcknowledgeEvery{20};
inline constexpr std::chrono::seconds streamDetachedLife{120};

// Stop codes and the close codes the server sends.
inline constexpr std::uint16_t streamTakenOver = 4001;
inline constexpr std::uint16_t streamEndedByAdministrator = 4003;

// The first message of a socket, its members as sent (missing or null
// members read as empty).
struct streamHandshake {
  std::string stream;
  std::string received;
  std::string acknowledged;
};
// nullopt unless `text` is a JSON object whose members "stream", "received"
// and "acknowledged" are strings (or absent, or null).
std::optional<streamHandshake> parseStreamHandshake(std::string_view text);

// A browser control message.
struct streamControl {
  std::string received;  // empty when absent
  bool close = false;
};
// nullopt unless `text` is a JSON object whose "received" is a string and
// whose "close" is a boolean (either may be absent or null).
std::optional<streamControl> parseStreamControl(std::string_view text);

// An unsigned 64-bit decimal number: one or more ASCII digits and nothing
// else, within range.
std::optional<std::uint64_t> parseStreamOffset(std::string_view text);

// The acknowledgement message: {"received":"N"}.
std::string streamAcknowledgement(std::uint64_t received);

// A data frame: the 8-byte big-endian position, then the payload.
std::vector<std::uint8_t> streamFrame(std::uint64_t position, std::span<const std::uint8_t> payload);
// Writes a frame's 8-byte big-endian position into the first 8 bytes of `frame`.
void putStreamFramePosition(std::uint64_t position, std::span<std::uint8_t> frame);
// The position of a browser frame; nullopt for one shorter than 8 bytes.
std::optional<std::uint64_t> streamFramePosition(std::span<const std::uint8_t> frame);

}  // namespace qv
