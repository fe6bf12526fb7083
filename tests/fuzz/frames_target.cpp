// Frame reading over a stream handed out in pieces: every packet answered
// keeps the frame's rules.
#include "fuzz_targets.hpp"
#include "stream_input.hpp"

#include "net/framing.hpp"
#include "support/scripted_conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

namespace qv {

namespace {

awaitable<void> readAll(std::shared_ptr<testing::scriptedConn> conn, std::size_t streamSize) {
  std::size_t consumed = 0;
  for (;;) {
    auto packet = co_await readPacket(*conn);
    if (!packet) break;
    const std::size_t length = getU16(*packet, 6);
    if (packet->size() != length || length < minimumPacketLength) std::abort();
    consumed += paddedLength(length);
    if (consumed != conn->bytesRead() || consumed > streamSize) std::abort();
  }
}

}  // namespace

int fuzzFrames(const std::uint8_t* data, std::size_t size) {
  auto conn = std::make_shared<testing::scriptedConn>(streamPieces(data, size));
  boost::asio::io_context ioc;
  // The scripted reads never suspend, so one run reads the whole stream.
  boost::asio::co_spawn(ioc, readAll(conn, size == 0 ? 0 : size - 1), boost::asio::detached);
  ioc.run();
  return 0;
}

}  // namespace qv
