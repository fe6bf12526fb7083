/*
 * Builds and takes apart the bytes of chat packets. A packet function chains appends on one
 * chatWriter and ends in frame, which puts the type and length in front of the body. chatReader
 * works the other way: it narrows a view of the caller's bytes from the front and copies nothing,
 * so the spans it returns last only as long as those bytes. The metadata check and the login
 * parser both run on the reader and accept input only when no byte is left over.
 */
#include "chat/chat_wire.hpp"

#include <algorithm>

namespace qv {

chatWriter& chatWriter::u8(std::uint8_t v) {
  body_.push_back(v);
  return *this;
}

chatWriter& chatWriter::u16(std::uint16_t v) {
  body_.push_back(static_cast<std::uint8_t>(v >> 8));
  body_.push_back(static_cast<std::uint8_t>(v));
  return *this;
}

// The high half goes first, so two big-endian halves make one big-endian number: 0x01020304 is
// written as 01 02 03 04.
chatWriter& chatWriter::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v >> 16));
  return u16(static_cast<std::uint16_t>(v));
}

chatWriter& chatWriter::bytes(std::span<const std::uint8_t> b) {
  body_.insert(body_.end(), b.begin(), b.end());
  return *this;
}

chatWriter& chatWriter::text(std::span<const std::uint8_t> b) {
  // The count is taken from the cut length, so it agrees with the bytes that follow; 65536 cast to
  // 16 bits would be written as 0.
  const auto n = std::min(b.size(), chatBodyLimit);
  u16(static_cast<std::uint16_t>(n));
  return bytes(b.first(n));
}

chatWriter& chatWriter::text(std::string_view s) {
  return text(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

chatWriter& chatWriter::channel(chatChannel c) { return u8(c.kind).u32(c.number); }

// The body is copied, not moved, so the writer keeps it. The length field describes the bytes
// really appended: a body of 300 bytes gets the length bytes 01 2C.
chatBytes chatWriter::frame(std::uint16_t type) const {
  const auto n = std::min(body_.size(), chatBodyLimit);
  chatBytes out;
  out.reserve(chatFrameHeader + n);
  out.push_back(static_cast<std::uint8_t>(type >> 8));
  out.push_back(static_cast<std::uint8_t>(type));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), body_.begin(), body_.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// The other reads get their bytes through here. The size is checked before the view moves, so a
// failed read consumes nothing; a take of 0 succeeds with an empty span even at the end.
std::optional<std::span<const std::uint8_t>> chatReader::take(std::size_t n) {
  if (rest_.size() < n) return std::nullopt;
  const auto out = rest_.first(n);
  rest_ = rest_.subspan(n);
  return out;
}

std::optional<std::uint8_t> chatReader::u8() {
  const auto b = take(1);
  if (!b) return std::nullopt;
  return (*b)[0];
}

std::optional<std::uint16_t> chatReader::u16() {
  const auto b = take(2);
  if (!b) return std::nullopt;
  return static_cast<std::uint16_t>((*b)[0] << 8 | (*b)[1]);
}

std::optional<std::uint32_t> chatReader::u32() {
  const auto b = take(4);
  if (!b) return std::nullopt;
  // Each byte is widened to 32 unsigned bits before its shift, since a plain byte would be
  // promoted to int and 0x80 shifted by 24 would reach the sign bit.
  return std::uint32_t{(*b)[0]} << 24 | std::uint32_t{(*b)[1]} << 16 | std::uint32_t{(*b)[2]} << 8 |
         std::uint32_t{(*b)[3]};
}

std::optional<std::span<const std::uint8_t>> chatReader::text() {
  const auto saved = rest_;
  const auto n = u16();
  if (!n) return std::nullopt;
  auto b = take(*n);
  // The count is already consumed by now, so a short text must put it back: a count of 5 with 3
  // bytes behind it leaves all 5 bytes unread.
  if (!b) rest_ = saved;
  return b;
}

std::optional<chatChannel> chatReader::channel() {
  // Checking all 5 bytes at once means both reads below hold a value, and a short channel does not
  // lose its kind byte.
  if (rest_.size() < 5) return std::nullopt;
  const std::uint8_t kind = *u8();
  return chatChannel{kind, *u32()};
}

namespace {

bool chatWireTextWithoutNul(chatReader& r) {
  const auto t = r.text();
  return t && std::ranges::find(*t, std::uint8_t{0}) == t->end();
}

// A block that starts with `mark` and has `size` bytes before its two texts.
// Absent (another first byte, or nothing left) is fine; a broken one is not.
bool chatWireBlock(chatReader& r, std::span<const std::uint8_t> whole, std::uint8_t mark, std::size_t size) {
  // Peeks at the next byte without consuming it, so a block that is absent leaves the reader ready
  // for the next check. It needs r to be reading `whole`: with 40 bytes and 25 remaining, the next
  // byte is at index 15.
  if (r.empty() || whole[whole.size() - r.remaining()] != mark) return true;
  if (!r.take(size)) return false;
  return chatWireTextWithoutNul(r) && chatWireTextWithoutNul(r);
}

}  // namespace

bool validChatMetadata(std::span<const std::uint8_t> metadata) {
  chatReader r(metadata);
  // The sizes include the mark: 1 + 12 and 1 + 2. The order is part of the format, as each check
  // moves the same reader on; a block 0 after a block 1 stays unread and fails the last test.
  if (!chatWireBlock(r, metadata, 0, 13)) return false;
  if (!chatWireBlock(r, metadata, 1, 3)) return false;
  return r.empty();
}

chatBytes chatLoginSeedPacket(std::span<const std::uint8_t> seed) {
  return chatWriter().text(seed).frame(chatPacket::loginSeed);
}

chatBytes chatLoginAcceptedPacket() { return chatWriter().frame(chatPacket::loginAccepted); }

chatBytes chatCharacterNamePacket(std::uint32_t id, std::string_view name) {
  return chatWriter().u32(id).text(name).frame(chatPacket::characterName);
}

chatBytes chatNameAnswerPacket(std::uint32_t id, std::span<const std::uint8_t> name) {
  return chatWriter().u32(id).text(name).frame(chatPacket::nameAnswer);
}

chatBytes chatSystemPacket(std::string_view text) { return chatWriter().text(text).frame(chatPacket::systemMessage); }

chatBytes chatBuddyStatusPacket(std::uint32_t buddy, bool connected, std::span<const std::uint8_t> metadata) {
  return chatWriter().u32(buddy).u32(connected ? 1 : 0).text(metadata).frame(chatPacket::buddyStatus);
}

chatBytes chatBuddyRemovedPacket(std::uint32_t buddy) {
  return chatWriter().u32(buddy).frame(chatPacket::buddyRemoved);
}

chatBytes chatChannelJoinedPacket(chatChannel channel) {
  const std::string_view name = channel.kind == teamChannelKind ? "Team" : "Global";
  return chatWriter().channel(channel).text(name).u32(0).u16(0).frame(chatPacket::channelJoined);
}

chatBytes chatChannelLeftPacket(chatChannel channel) {
  return chatWriter().channel(channel).frame(chatPacket::channelLeft);
}

chatBytes chatEchoPacket(std::span<const std::uint8_t> body) {
  return chatWriter().bytes(body).frame(chatPacket::echo);
}

const error& invalidChatAuthentication() {
  // The static is built once and each call returns that same object, which comparison by identity
  // depends on.
  static const error e("invalid chat authentication");
  return e;
}

const error& invalidChatCredentials() {
  static const error e("invalid chat character credentials");
  return e;
}

result<std::uint32_t> parseChatLogin(std::uint16_t type, std::span<const std::uint8_t> body) {
  // The 8 bytes cover both numbers, so the id below can be read without another check.
  if (type != chatPacket::login || body.size() < 8) return fail(invalidChatAuthentication());
  chatReader r(body);
  (void)r.u32();  // not interpreted
  const std::uint32_t id = *r.u32();
  // The reads run from left to right and stop at the first failure. The shortest body that passes
  // has 12 bytes: two numbers and two empty texts.
  if (!r.text() || !r.text() || !r.empty()) return fail(invalidChatCredentials());
  return id;
}

}  // namespace qv
