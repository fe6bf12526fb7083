// What a browser sends on a stream socket, against one stream: the first
// message is the handshake, then data frames, control messages and game
// output in any order. The stream's offsets must stay consistent whatever
// arrives.
#include "fuzz_targets.hpp"

#include "browser_stream/stream.hpp"
#include "browser_stream/stream_protocol.hpp"

#include <cstdlib>
#include <memory>
#include <string>

namespace qv {

namespace {

struct fuzzSocket final : webSocketHandle {
  void closeNow() override {}
  void closeWith(std::uint16_t, std::string) override {}
};

struct fuzzPipe final : closableConn {
  void close() override {}
};

// Every step's invariants: positions only grow and the sender never sends
// outside the unacknowledged output.
void checkStream(browserStream& stream, browserStream::sendCursor& cursor, const webSocketHandle* socket,
                 std::uint64_t& lastReceived, std::uint64_t& lastAcknowledged) {
  if (stream.received() < lastReceived || stream.acknowledged() < lastAcknowledged) std::abort();
  if (stream.outputSize() > streamOutputLimit) std::abort();
  lastReceived = stream.received();
  lastAcknowledged = stream.acknowledged();
  for (int i = 0; i < 4; ++i) {
    const auto step = stream.nextSend(socket, cursor, false);
    if (step.what == browserStream::sendStep::frame) {
      const auto position = streamFramePosition(step.data);
      const std::size_t payload = step.data.size() - streamFrameHeader;
      if (!position || *position < stream.acknowledged() || payload == 0 || payload > streamFramePayload ||
          *position + payload > stream.acknowledged() + stream.outputSize()) {
        std::abort();
      }
    } else if (step.what != browserStream::sendStep::acknowledge) {
      break;
    }
  }
}

}  // namespace

int fuzzStreamInput(const std::uint8_t* data, std::size_t size) {
  // Messages: a kind byte (bit 0: text, bit 1: game output instead), a
  // 16-bit big-endian length, the bytes.
  std::vector<std::pair<std::uint8_t, std::string>> messages;
  for (std::size_t at = 0; at + 3 <= size;) {
    const std::uint8_t kind = data[at];
    const std::size_t n = std::min<std::size_t>(size - at - 3, (std::size_t{data[at + 1]} << 8) | data[at + 2]);
    messages.emplace_back(kind, std::string(reinterpret_cast<const char*>(data + at + 3), n));
    at += 3 + n;
  }
  if (messages.empty()) return 0;
  const auto hs = parseStreamHandshake(messages.front().second);
  if (!hs) return 0;
  const auto received = parseStreamOffset(hs->received);
  const auto acknowledged = parseStreamOffset(hs->acknowledged);
  if (!received || !acknowledged || hs->stream.size() != streamIDLength) return 0;
  auto stream =
      std::make_shared<browserStream>(nullptr, nullptr, hs->stream, 1, false, std::make_shared<fuzzPipe>(), "");
  auto socket = std::make_shared<fuzzSocket>();
  // A new stream only takes a socket at 0.
  const auto attached = stream->attach(socket, *received, {}, {}, "");
  if ((attached.what == browserStream::attachOutcome::attached) != (*received == 0)) std::abort();
  if (attached.what != browserStream::attachOutcome::attached) return 0;
  browserStream::sendCursor cursor;
  std::uint64_t lastReceived = 0;
  std::uint64_t lastAcknowledged = 0;
  for (std::size_t i = 1; i < messages.size() && !stream->closed(); ++i) {
    const auto& [kind, bytes] = messages[i];
    const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (kind & 2) {
      (void)stream->appendOutput(raw);
    } else if (kind & 1) {
      const auto control = parseStreamControl(bytes);
      if (!control) continue;
      if (control->close) {
        stream->close();
        break;
      }
      const auto value = parseStreamOffset(control->received);
      const bool inside =
          value && *value >= stream->acknowledged() && *value <= stream->acknowledged() + stream->outputSize();
      if (stream->acknowledge(socket.get(), value) != inside) std::abort();
    } else {
      const auto plan = stream->planReceive(socket.get(), raw);
      if (plan.what == browserStream::receivePlan::deliver) {
        if (plan.skip >= raw.size() - streamFrameHeader) std::abort();
        stream->finishReceive(raw.size() - streamFrameHeader - plan.skip);
      }
    }
    checkStream(*stream, cursor, socket.get(), lastReceived, lastAcknowledged);
  }
  stream->close();
  return 0;
}

}  // namespace qv
