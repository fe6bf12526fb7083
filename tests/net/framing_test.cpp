// Reading framed game packets from a stream: lengths, padding and where the
// stream may end.
#include "net/framing.hpp"

#include "net/io_runtime.hpp"
#include "support/scripted_conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>

namespace qv {
namespace {

namespace asio = boost::asio;
using testing::framed;
using testing::scriptedConn;
using testing::word;
using bytes = std::vector<std::uint8_t>;

// Reads packets until the first error; answers them and that error.
struct readAll {
  std::vector<bytes> packets;
  // Holds a value whenever readPackets returns, since its loop has no exit but an error. A stream
  // that ends cleanly reports endOfStream() here.
  error end;
};

// Runs the read loop as a coroutine on the runtime's context and blocks the calling thread on its
// future. The coroutine holds conn by reference, so conn must outlive it; waiting in get() before
// returning ensures that.
readAll readPackets(netRuntime& net, scriptedConn& conn) {
  auto f = asio::co_spawn(
      net.context(),
      [&conn]() -> awaitable<readAll> {
        readAll out;
        for (;;) {
          auto p = co_await readPacket(conn);
          if (!p) {
            out.end = p.error();
            co_return out;
          }
          out.packets.push_back(std::move(*p));
        }
      },
      asio::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return f.get();
}

TEST(ReadPacket, LengthsAndPadding) {
  netRuntime net(1);
  // 20 bytes (no padding), 21 bytes padded to 24, 23 padded to 24, 28 (none).
  const bytes a = framed(20, word(0x22));
  // The 16 byte header and these 5 bytes make the declared 21; the third argument pads the frame
  // to 24, the next multiple of 4.
  bytes b = framed(21, {0, 0, 0, 0x25, 0xAB}, 24);
  bytes c = framed(23, {0, 0, 0, 0x0F, 1, 2, 3}, 24);
  const bytes d = framed(28, {0, 0, 0, 0x16, 0, 0, 0, 42, 9, 9, 9, 9});
  bytes stream;
  for (const bytes* p : std::initializer_list<const bytes*>{&a, &b, &c, &d})
    stream.insert(stream.end(), p->begin(), p->end());
  // Delivered in awkward pieces: the reader must wait for whole headers and bodies.
  std::vector<bytes> chunks;
  // The four frames take 20 + 24 + 24 + 28 = 96 bytes, so this gives 13 pieces of 7 and a last one
  // of 5. No header fits in one piece, and some pieces span two frames.
  for (std::size_t at = 0; at < stream.size(); at += 7)
    chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + 7, stream.size())));
  scriptedConn conn(chunks);
  const readAll r = readPackets(net, conn);
  EXPECT_TRUE(r.end == endOfStream()) << r.end.message();
  ASSERT_EQ(r.packets.size(), 4u);
  EXPECT_EQ(r.packets[0], a);
  // A packet is cut to its declared length: the padding is consumed but not handed on.
  EXPECT_EQ(r.packets[1], bytes(b.begin(), b.begin() + 21));
  EXPECT_EQ(r.packets[2], bytes(c.begin(), c.begin() + 23));
  EXPECT_EQ(r.packets[3], d);
  // The packets add up to 92 bytes, the stream to 96; the difference is the padding of b and c.
  EXPECT_EQ(conn.bytesRead(), stream.size());
}

TEST(ReadPacket, ALengthOf21ConsumesTwentyFourBytes) {
  netRuntime net(1);
  bytes first = framed(21, {0, 0, 0, 0x22, 7}, 24);
  const bytes second = framed(20, word(0x25));
  first.insert(first.end(), second.begin(), second.end());
  // Both frames arrive as one piece of 44 bytes, so reading the first must leave the second for
  // the next call.
  scriptedConn conn({first});
  const readAll r = readPackets(net, conn);
  ASSERT_EQ(r.packets.size(), 2u);
  EXPECT_EQ(r.packets[0].size(), 21u);
  EXPECT_EQ(r.packets[1], second);  // the next header starts right after the padding
}

TEST(ReadPacket, WhereTheStreamEnds) {
  netRuntime net(1);
  const bytes whole = framed(24, {0, 0, 0, 0x0F, 0, 0, 0, 1});
  struct endCase {
    const char* what;
    bytes stream;
    std::size_t packets;
    const error* end;  // null: "invalid system packet length 19"
  };
  // An end is orderly where a read has yet to receive its first byte, even if a header has already
  // promised a body: 16 of 24 bytes give endOfStream(), 21 of 24 do not. Padding belongs to the
  // packet, so 22 of 24 bytes deliver nothing although all 21 declared ones came.
  const std::vector<endCase> cases = {
      {"nothing", {}, 0, &endOfStream()},
      {"after a whole packet", whole, 1, &endOfStream()},
      {"inside a header", bytes(whole.begin(), whole.begin() + 9), 0, &unexpectedEndOfStream()},
      {"right after a header", bytes(whole.begin(), whole.begin() + 16), 0, &endOfStream()},
      {"inside a body", bytes(whole.begin(), whole.begin() + 21), 0, &unexpectedEndOfStream()},
      {"inside the padding", bytes(framed(21, {0, 0, 0, 0x22, 1}, 22)), 0, &unexpectedEndOfStream()},
      {"length 19", framed(19, word(0x22)), 0, nullptr},
  };
  for (const auto& c : cases) {
    scriptedConn conn({c.stream});
    const readAll r = readPackets(net, conn);
    EXPECT_EQ(r.packets.size(), c.packets) << c.what;
    if (c.end) {
      EXPECT_TRUE(r.end == *c.end) << c.what << ": " << r.end.message();
    } else {
      EXPECT_EQ(r.end.message(), "invalid system packet length 19") << c.what;
    }
  }
}

TEST(ReadPacket, AClosedConnectionReportsTheClosedConnectionError) {
  netRuntime net(1);
  scriptedConn conn({framed(20, word(0x22))});
  // Closed before the first read, with a whole packet still scripted: the error must differ from
  // an ordinary end of stream.
  conn.close();
  const readAll r = readPackets(net, conn);
  EXPECT_TRUE(r.end == closedConnection()) << r.end.message();
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

struct chatReadAll {
  std::vector<chatFrame> frames;
  error end;
};

// The counterpart of readPackets for chat frames, with the same demand on the lifetime of conn.
chatReadAll readChatFrames(netRuntime& net, testing::scriptedConn& conn) {
  auto f = asio::co_spawn(
      net.context(),
      [&conn]() -> awaitable<chatReadAll> {
        chatReadAll out;
        for (;;) {
          auto p = co_await readChatPacket(conn);
          if (!p) {
            out.end = p.error();
            co_return out;
          }
          out.frames.push_back(std::move(*p));
        }
      },
      asio::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return f.get();
}

TEST(ReadChatPacket, EmptyAndLongestBodiesInPieces) {
  netRuntime net(1);
  bytes stream{0, 100, 0, 0};  // type 100, no body
  // Type 0x1234, then the largest length two bytes can hold, high byte first.
  stream.insert(stream.end(), {0x12, 0x34, 0xFF, 0xFF});
  // Each byte is its index modulo 256, so the last one, at 0xFFFE, must be 0xFE.
  for (std::size_t i = 0; i < 0xFFFF; ++i) stream.push_back(static_cast<std::uint8_t>(i));
  std::vector<bytes> chunks;
  // The first piece holds the empty frame, the second header and 4085 body bytes; the rest of the
  // 65543 bytes needs 16 more pieces.
  for (std::size_t at = 0; at < stream.size(); at += 4093) {
    chunks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                        stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + 4093, stream.size())));
  }
  testing::scriptedConn conn(chunks);
  const chatReadAll got = readChatFrames(net, conn);
  ASSERT_EQ(got.frames.size(), 2u);
  EXPECT_EQ(got.frames[0].type, 100);
  EXPECT_TRUE(got.frames[0].body.empty());
  EXPECT_EQ(got.frames[1].type, 0x1234);
  ASSERT_EQ(got.frames[1].body.size(), 0xFFFFu);
  EXPECT_EQ(got.frames[1].body[0xFFFE], 0xFE);
  // The odd body length is followed by a clean end, so chat frames carry no padding.
  EXPECT_EQ(got.end, endOfStream());
}

TEST(ReadChatPacket, WhereTheStreamMayEnd) {
  netRuntime net(1);
  struct endCase {
    const char* what;
    bytes stream;
    std::size_t frames;
    bool orderly;
  };
  // The header is four bytes. As with game packets, ending between header and body is orderly,
  // while one byte of an announced three is not. In the last case the first four bytes are a
  // complete empty frame, which still counts before the error.
  const std::vector<endCase> cases = {
      {"nothing", {}, 0, true},
      {"after a frame", {0, 1, 0, 1, 9}, 1, true},
      {"after a header announcing a body", {0, 1, 0, 3}, 0, true},
      {"inside a header", {0, 1, 0}, 0, false},
      {"inside a body", {0, 1, 0, 3, 7}, 0, false},
      {"inside the second header", {0, 1, 0, 0, 0}, 1, false},
  };
  for (const auto& c : cases) {
    testing::scriptedConn conn({c.stream});
    const chatReadAll got = readChatFrames(net, conn);
    EXPECT_EQ(got.frames.size(), c.frames) << c.what;
    EXPECT_EQ(got.end, c.orderly ? endOfStream() : unexpectedEndOfStream()) << c.what << ": " << got.end.message();
  }
}

}  // namespace
}  // namespace qv
