#pragma once
// A WebSocket client for tests over a plain socket: the upgrade, masked
// frames of every kind, whole messages, close codes and reasons, and an
// abrupt loss of the socket; plus the resumable stream's messages (the
// handshake, positioned data frames, acknowledgements, controls) and the
// chat framing carried inside a stream.
#include "support/net_client.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::testing {

struct wsMessage {
  enum kind { text, binary, close } what = text;
  std::string data;
  // close: the code (1005 when none came) and the reason.
  std::uint16_t code = 0;
  std::string reason;
};

struct wsOptions {
  std::string path = "/";
  std::string host = "127.0.0.1";                            // the Host header; the port is appended
  std::string subprotocol;                                   // offered when not empty
  std::vector<std::pair<std::string, std::string>> headers;  // extra request headers (Origin, Cookie, ...)
  std::string source;  // local IPv4 address to connect from (127.0.0.0/8), empty for any
  milliseconds timeout = defaultTimeout;
};

class wsClient {
 public:
  // Opens the socket and sends the upgrade. A refused upgrade is no error:
  // `status` says what came back, and `body` holds the answer's body.
  static result<wsClient> connect(int port, const wsOptions& options = {});

  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string subprotocol;  // the accepted one
  bool open() const { return status == 101; }

  error sendFrame(int opcode, std::string_view payload, bool fin = true);
  error sendText(std::string_view text) { return sendFrame(1, text); }
  error sendBinary(std::string_view bytes) { return sendFrame(2, bytes); }
  error sendClose(std::uint16_t code, std::string_view reason = {});

  // The next whole message (pings are answered, pongs skipped); an error on
  // time-out or when the socket ended without a close frame (`ended` is then
  // true).
  result<wsMessage> read(milliseconds timeout = defaultTimeout);
  bool ended = false;
  // Whether `read` answers a close frame, as a browser does; a test may hold
  // the answer back to keep the server's close handshake waiting.
  bool answersClose = true;

  // Drops the socket without a close frame (a reset).
  void dropAbruptly();

  // The resumable stream's browser side.
  error sendHandshake(std::string_view stream, std::string_view received, std::string_view acknowledged);
  error sendData(std::uint64_t position, std::string_view payload);
  error sendAcknowledgement(std::uint64_t received);
  error sendCloseControl();

 private:
  explicit wsClient(tcpClient c) : conn_(std::move(c)) {}
  result<std::string> take(std::size_t n, milliseconds timeout);
  tcpClient conn_;
  std::string buffered_;
};

// A stream data frame as the server sends it.
struct wsStreamFrame {
  std::uint64_t position = 0;
  std::string payload;
};
// The frame in a binary message; nullopt for one shorter than 8 bytes.
std::optional<wsStreamFrame> parseStreamFrame(const std::string& message);
// The "received" of an acknowledgement message; nullopt when it is none.
std::optional<std::uint64_t> parseStreamAcknowledgement(const std::string& message);

// One chat frame: 16-bit big-endian type, 16-bit big-endian length, body.
std::string chatFrame(std::uint16_t type, std::string_view body);
struct chatFrameRead {
  std::uint16_t type = 0;
  std::string body;
};
// Splits whole chat frames off the front of `bytes` (the rest stays).
std::vector<chatFrameRead> takeChatFrames(std::string& bytes);

}  // namespace qv::testing
