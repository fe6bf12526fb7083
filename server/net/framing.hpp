#pragma once
// The frame of the game client's packets on the login and world ports: a
// 16-byte header whose big-endian length (offset 6) counts the whole packet,
// header included, and zero padding up to the next multiple of four on the
// stream. Network layer only.
#include "net/conn.hpp"
#include "protocol/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

inline constexpr std::size_t packetHeaderSize = 16;
// The smallest length a header may carry: every packet has a 4-byte word (the
// opcode of a system packet) after its header.
inline constexpr std::size_t minimumPacketLength = 20;

// The error of a stream that ends inside a packet ("unexpected EOF");
// compared by identity.
const error& unexpectedEndOfStream();

// Reads one packet: its `length` bytes, header included; the padding behind
// it is read and dropped. A stream that ends before a header or exactly
// after one answers endOfStream() (an orderly end); one that ends anywhere
// else inside a packet answers unexpectedEndOfStream(). A length below 20
// fails with "invalid system packet length %d".
awaitable<result<std::vector<std::uint8_t>>> readPacket(netConn& conn);

// One frame of the chat protocol: a 16-bit big-endian type, a 16-bit
// big-endian body length, the body (chat/chat_wire.hpp builds and reads the
// bodies).
struct chatFrame {
  std::uint16_t type = 0;
  std::vector<std::uint8_t> body;
};

// Reads one chat frame: exactly its 4 header bytes, then exactly the body.
// A stream that ends before a header, or right after a header announcing a
// body, answers endOfStream(); one that ends inside the header or the body
// answers unexpectedEndOfStream(). The type is not checked.
awaitable<result<chatFrame>> readChatPacket(netConn& conn);

}  // namespace qv
