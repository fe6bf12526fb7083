#pragma once
// A small client of the game's framed packets for end-to-end tests: builds
// login requests, sends raw frames and reads whole packets back.
#include "support/net_client.hpp"

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing {

using packetBytes = std::vector<std::uint8_t>;

// A system packet: the header 1, 1, 1, the length (header, opcode and
// `payload`), the words 1 and 0, the opcode, the payload; zero padded to a
// multiple of four.
packetBytes loginRequest(std::uint32_t opcode, std::string_view payload = {});
// The same with any length field (a wrong one included) and `padTo` bytes in all.
packetBytes rawFrame(std::uint16_t length, std::uint32_t opcode, std::string_view payload, std::size_t padTo);
// The credential payload of a list request: the name, then the password,
// each a 32-bit big-endian byte count and the bytes.
std::string credentials(std::string_view name, std::string_view password);
// A world port frame of `type`: the header `first`, `type`, 1, the length, the
// words 1 and 0, then `rest`; zero padded to a multiple of four.
packetBytes worldFrame(std::uint16_t type, const std::string& rest, std::uint16_t first = 1);
// The four big-endian bytes of a word.
std::string be32(std::uint32_t v);

std::uint32_t getBE32(const packetBytes& p, std::size_t at);
std::uint16_t getBE16(const packetBytes& p, std::size_t at);

// One character of a list reply.
struct listedCharacter {
  std::uint32_t id = 0;
  std::uint32_t playfield = 0;
  std::string name;
  std::uint32_t level = 0;
};
// Decodes a character list reply (opcode 0x0E); an error when it does not
// have the list's form.
result<std::vector<listedCharacter>> decodeCharacterList(const packetBytes& packet);

class gameClient {
 public:
  // From the local address `source` ("" for any).
  static result<gameClient> connect(int port, const std::string& source = "");
  error send(const packetBytes& frame);
  // One packet: its length bytes (header included); the padding is read and
  // checked to be zeros. An empty packet when the server ended the stream.
  result<packetBytes> readPacket(milliseconds timeout = defaultTimeout);
  // Whether the server ends the stream (without sending anything) in time.
  result<bool> closedByServer(milliseconds timeout = defaultTimeout);
  // Every byte the stream still carries up to its end.
  result<std::string> readToEnd(milliseconds timeout = defaultTimeout) { return conn_.readToEnd(timeout); }
  void close() { conn_.close(); }
  // Ends the sending side: what was sent still arrives, then the end of the
  // stream, while what the server sends can still be read. A close with
  // unread bytes resets the connection instead, and may lose what was sent.
  void closeSending() { ::shutdown(conn_.fd(), SHUT_WR); }

 private:
  explicit gameClient(tcpClient c) : conn_(std::move(c)) {}
  tcpClient conn_;
  std::string pending_;
};

// A connection the test cannot go on without: a failure to connect throws,
// which fails the test with the error, instead of a client that is not there.
gameClient mustConnect(int port, const std::string& source = "");

}  // namespace qv::testing
