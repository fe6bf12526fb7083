#pragma once
// A chat client for end-to-end tests: connects to the chat port (from a
// chosen 127.0.0.x address when asked), reads the seed, logs in, sends frames
// and reads them back one at a time or a whole arrival at once.
#include "support/net_client.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qv::testing {

struct chatTestFrame {
  std::uint16_t type = 0;
  std::string body;
};

// A frame's bytes: type, body length, body.
std::string chatFrameBytes(std::uint16_t type, const std::string& body);
// A chat text: 16-bit length and the bytes.
std::string chatText(const std::string& s);
// The login packet of character `id` with two texts.
std::string chatLoginFrame(std::uint32_t id, const std::string& first = "", const std::string& second = "");

class chatTestClient {
 public:
  // Connects to 127.0.0.1:port, from `source` when it is not empty.
  static result<chatTestClient> connect(int port, const std::string& source = "");

  // The seed frame that every connection starts with: its whole bytes.
  result<std::string> readSeed(milliseconds timeout = defaultTimeout);
  error send(std::uint16_t type, const std::string& body);
  error sendRaw(const std::string& bytes);
  // Sends the login of `id` (after reading the seed).
  error login(std::uint32_t id);
  // One frame; a frame of type 0xFFFF with an empty body at the end of the stream.
  result<chatTestFrame> readFrame(milliseconds timeout = defaultTimeout);
  // Whatever the next read brings (completed to whole frames), split into frames.
  result<std::vector<chatTestFrame>> readBatch(milliseconds timeout = defaultTimeout);
  // Reads frames until the stream ends (answers true) or the time is up.
  bool waitClosed(milliseconds timeout = defaultTimeout);
  tcpClient& socket() { return conn_; }

 private:
  explicit chatTestClient(tcpClient c) : conn_(std::move(c)) {}
  result<std::string> need(std::size_t n, milliseconds timeout);
  tcpClient conn_;
  std::string buffered_;
};

}  // namespace qv::testing
