#pragma once
// The WebSocket server side (HTTP/1.1 upgrade; the HTTP/2 port has no
// extended CONNECT, so browsers open their sockets over HTTP/1.1). A request
// handler accepts through `httpRequest::acceptWebSocket` and then owns the
// socket until it returns: the HTTP connection ends with the handler.
// Network layer only: names awaitable.
#include "net/conn.hpp"
#include "net/socket_handles.hpp"
#include "task/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// What an accept offers. No compression is ever negotiated.
struct webSocketOffer {
  // The subprotocols the server speaks, in its order of preference; the
  // first one the client also offers is chosen, else none.
  std::vector<std::string> subprotocols;
};

struct webSocketMessage {
  bool binary = false;
  std::string data;
};

// How long one write may take before the connection is dropped.
inline constexpr std::chrono::seconds webSocketWriteLimit{30};

// The close codes of the protocol this layer sends itself.
inline constexpr std::uint16_t closeNormal = 1000;
inline constexpr std::uint16_t closeProtocolError = 1002;
inline constexpr std::uint16_t closeUnsupportedData = 1003;

// The error a read reports once the peer's close frame arrived: its code is
// in `closeCode` of the socket. Compared by identity.
const error& webSocketClosedByPeer();

class webSocket : public webSocketHandle {
 public:
  // The subprotocol the accept chose; empty for none.
  virtual const std::string& subprotocol() const = 0;
  // The peer's address.
  virtual netAddress remoteAddress() const = 0;
  // The largest message readMessage and the byte-stream view take (0: no
  // limit); a bigger one ends the connection with close code 1009.
  virtual void setReadLimit(std::uint64_t bytes) = 0;
  // Reads one whole message. With a deadline, a message that has not
  // arrived by then drops the connection (no close frame) and fails.
  virtual awaitable<result<webSocketMessage>> readMessage(
      std::optional<std::chrono::milliseconds> deadline = std::nullopt) = 0;
  // Writes one message, within webSocketWriteLimit (else the connection is
  // dropped and the write fails).
  virtual awaitable<error> writeMessage(bool binary, std::span<const std::uint8_t> data) = 0;
  // The code of the peer's close frame once a read failed with
  // webSocketClosedByPeer (1005 when it carried none).
  virtual std::uint16_t closeCode() const = 0;
  // The byte stream carried by binary messages, for game connections: each
  // write is one binary message; reads deliver the payloads one after the
  // other without holding a whole message; a text message ends the
  // connection with 1003; the peer's close with 1000 or 1001 reads as the end
  // of the stream; closing the view closes the socket with 1000 and no
  // reason. Its remote address is `peer`.
  virtual std::shared_ptr<netConn> byteStream() = 0;
  // Whether a close (either kind) has begun.
  virtual bool closing() const = 0;
  // Completes once the connection is gone: dropped at once, or after its
  // close handshake (which waits at most a few seconds for the peer).
  virtual awaitable<void> closed() = 0;
};

// Serves an accepted socket until it ends.
using webSocketServe = std::function<awaitable<void>(std::shared_ptr<webSocket>)>;

}  // namespace qv
