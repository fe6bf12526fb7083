/*
 * Builds chat frames and reads them back over one TCP connection. A frame is a 16-bit type, a
 * 16-bit body length and the body, high byte first. The reading methods share buffered_: need
 * fills it without consuming anything, and its callers erase what they used, so surplus bytes wait
 * for the next call. Call readSeed before the other reads, or the seed is taken for an ordinary
 * frame.
 */
#include "support/chat_client.hpp"

namespace qv::testing {

namespace {

std::string chatClientU16(std::size_t v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

std::string chatClientU32(std::uint32_t v) { return chatClientU16(v >> 16) + chatClientU16(v & 0xFFFF); }

std::size_t chatClientGetU16(const std::string& s, std::size_t at) {
  // Going through uint8_t keeps a byte of 0x80 or more from being sign-extended where char is
  // signed.
  return static_cast<std::size_t>(static_cast<std::uint8_t>(s[at])) << 8 | static_cast<std::uint8_t>(s[at + 1]);
}

}  // namespace

std::string chatFrameBytes(std::uint16_t type, const std::string& body) {
  return chatClientU16(type) + chatClientU16(body.size()) + body;
}

std::string chatText(const std::string& s) { return chatClientU16(s.size()) + s; }

std::string chatLoginFrame(std::uint32_t id, const std::string& first, const std::string& second) {
  return chatFrameBytes(0, chatClientU32(0) + chatClientU32(id) + chatText(first) + chatText(second));
}

result<chatTestClient> chatTestClient::connect(int port, const std::string& source) {
  auto c = source.empty() ? tcpClient::connect(port) : tcpClient::connectFrom(source, port);
  if (!c) return fail(c.error());
  return chatTestClient(std::move(*c));
}

// The time-out applies to each read, not to the whole wait. On failure the bytes received so far
// stay buffered.
result<std::string> chatTestClient::need(std::size_t n, milliseconds timeout) {
  while (buffered_.size() < n) {
    auto more = conn_.readSome(timeout);
    if (!more) return fail(more.error());
    if (more->empty()) return fail(error("chat stream ended"));
    buffered_ += *more;
  }
  return buffered_.substr(0, n);
}

result<std::string> chatTestClient::readSeed(milliseconds timeout) {
  // A 4-byte header and a 34-byte body, 38 bytes in all.
  auto frame = need(4 + 34, timeout);
  if (!frame) return frame;
  buffered_.erase(0, frame->size());
  return frame;
}

error chatTestClient::send(std::uint16_t type, const std::string& body) {
  return conn_.write(chatFrameBytes(type, body));
}

error chatTestClient::sendRaw(const std::string& bytes) { return conn_.write(bytes); }

error chatTestClient::login(std::uint32_t id) { return conn_.write(chatLoginFrame(id)); }

result<chatTestFrame> chatTestClient::readFrame(milliseconds timeout) {
  // The stream may end cleanly only here, between frames; once a frame has begun, need reports the
  // end as an error.
  if (buffered_.empty()) {
    auto more = conn_.readSome(timeout);
    if (!more) return fail(more.error());
    if (more->empty()) return chatTestFrame{0xFFFF, {}};
    buffered_ += *more;
  }
  auto header = need(4, timeout);
  if (!header) return fail(header.error());
  const std::size_t length = chatClientGetU16(*header, 2);
  auto whole = need(4 + length, timeout);
  if (!whole) return fail(whole.error());
  buffered_.erase(0, 4 + length);
  return chatTestFrame{static_cast<std::uint16_t>(chatClientGetU16(*whole, 0)), whole->substr(4)};
}

result<std::vector<chatTestFrame>> chatTestClient::readBatch(milliseconds timeout) {
  if (buffered_.empty()) {
    auto more = conn_.readSome(timeout);
    if (!more) return fail(more.error());
    buffered_ += *more;
  }
  std::vector<chatTestFrame> out;
  // Completing a cut-off frame can bring in the start of another, so this goes on until a frame
  // ends exactly where the buffer does. A stream that has ended gives an empty list.
  while (!buffered_.empty()) {
    auto f = readFrame(timeout);
    if (!f) return fail(f.error());
    out.push_back(std::move(*f));
  }
  return out;
}

bool chatTestClient::waitClosed(milliseconds timeout) {
  for (;;) {
    auto f = readFrame(timeout);
    // A time-out and a stream cut inside a frame both answer false.
    if (!f) return false;
    if (f->type == 0xFFFF && f->body.empty()) return true;
  }
}

}  // namespace qv::testing
