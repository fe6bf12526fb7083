#include "net/framing.hpp"

#include <array>

namespace qv {

const error& unexpectedEndOfStream() {
  static const error e("unexpected EOF");
  return e;
}

namespace {

// Fills `buffer`. A stream that ends before the first byte answers
// endOfStream(); one that ends after some bytes, unexpectedEndOfStream().
awaitable<error> readExact(netConn& conn, std::span<std::uint8_t> buffer) {
  bool started = false;
  while (!buffer.empty()) {
    auto n = co_await conn.read(buffer);
    if (!n) {
      if (n.error() == endOfStream() && started) co_return unexpectedEndOfStream();
      co_return n.error();
    }
    started = started || *n > 0;
    buffer = buffer.subspan(*n);
  }
  co_return error{};
}

}  // namespace

awaitable<result<std::vector<std::uint8_t>>> readPacket(netConn& conn) {
  std::array<std::uint8_t, packetHeaderSize> header{};
  if (error err = co_await readExact(conn, header)) co_return fail(err);
  const std::size_t length = getU16(header, 6);
  if (length < minimumPacketLength) co_return fail(errorf("invalid system packet length {}", length));
  std::vector<std::uint8_t> packet(paddedLength(length));
  std::copy(header.begin(), header.end(), packet.begin());
  // A stream that ends right after the header ends in an orderly way, like
  // one that ends before it.
  if (error err = co_await readExact(conn, std::span(packet).subspan(packetHeaderSize))) co_return fail(err);
  packet.resize(length);
  co_return packet;
}

awaitable<result<chatFrame>> readChatPacket(netConn& conn) {
  std::array<std::uint8_t, 4> header{};
  if (error err = co_await readExact(conn, header)) co_return fail(err);
  chatFrame frame;
  frame.type = getU16(header, 0);
  frame.body.resize(getU16(header, 2));
  if (error err = co_await readExact(conn, frame.body)) co_return fail(err);
  co_return frame;
}

}  // namespace qv
