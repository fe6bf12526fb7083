#pragma once
// What code outside the network layer may do with a connection it holds but
// never reads or writes itself: close it. Names neither Asio nor awaitable,
// so every folder may include it.
#include <cstdint>
#include <string>

namespace qv {

// A connection that can be closed from any thread, more than once.
class closableConn {
 public:
  virtual ~closableConn() = default;
  virtual void close() = 0;
};

// A WebSocket as its holder outside the network layer sees it. Both closes
// are safe from any thread and more than once; only the first one counts.
class webSocketHandle {
 public:
  virtual ~webSocketHandle() = default;
  // Ends the connection at once, without a close frame.
  virtual void closeNow() = 0;
  // Starts the close handshake with `code` and `reason` (at most 123 bytes);
  // the connection ends once the peer answered or after a short wait.
  virtual void closeWith(std::uint16_t code, std::string reason) = 0;
};

}  // namespace qv
