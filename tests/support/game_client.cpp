/*
 * Builds request frames, exchanges them over a TCP connection and takes replies apart. Integers
 * are big-endian, and the 16-byte header carries at offset 6 a length that counts header and
 * payload but not the zero padding to a multiple of four. readPacket strips that padding and keeps
 * surplus bytes in pending_, which closedByServer consults too. Returned packets still begin with
 * their header, so decodeCharacterList finds the opcode at offset 16.
 */
#include "support/game_client.hpp"

#include <stdexcept>
#include <string>

namespace qv::testing {

std::string be32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

packetBytes worldFrame(std::uint16_t type, const std::string& rest, std::uint16_t first) {
  // Taken before padding: a `rest` of 5 bytes gives length 21 in a frame of 24 bytes.
  const std::size_t length = 16 + rest.size();
  std::string s = {static_cast<char>(first >> 8),  static_cast<char>(first), 0, static_cast<char>(type), 0, 1,
                   static_cast<char>(length >> 8), static_cast<char>(length)};
  s += be32(1) + be32(0) + rest;
  s.resize((s.size() + 3) & ~std::size_t{3}, '\0');
  return packetBytes(s.begin(), s.end());
}

// `length` is written as given and not compared with the payload, so the two may disagree. `padTo`
// only ever lengthens the frame.
packetBytes rawFrame(std::uint16_t length, std::uint32_t opcode, std::string_view payload, std::size_t padTo) {
  std::string s = {0, 1, 0, 1, 0, 1, static_cast<char>(length >> 8), static_cast<char>(length)};
  s += be32(1) + be32(0) + be32(opcode);
  s += payload;
  if (s.size() < padTo) s.resize(padTo, '\0');
  return packetBytes(s.begin(), s.end());
}

packetBytes loginRequest(std::uint32_t opcode, std::string_view payload) {
  // 16 bytes of header and 4 of opcode; a payload of 5 gives length 25, padded to 28.
  const std::size_t length = 20 + payload.size();
  return rawFrame(static_cast<std::uint16_t>(length), opcode, payload, (length + 3) & ~std::size_t{3});
}

std::string credentials(std::string_view name, std::string_view password) {
  return be32(static_cast<std::uint32_t>(name.size())) + std::string(name) +
         be32(static_cast<std::uint32_t>(password.size())) + std::string(password);
}

std::uint32_t getBE32(const packetBytes& p, std::size_t at) {
  // at() throws std::out_of_range when the packet is too short.
  return std::uint32_t{p.at(at)} << 24 | std::uint32_t{p.at(at + 1)} << 16 | std::uint32_t{p.at(at + 2)} << 8 |
         std::uint32_t{p.at(at + 3)};
}

std::uint16_t getBE16(const packetBytes& p, std::size_t at) {
  return static_cast<std::uint16_t>(p.at(at) << 8 | p.at(at + 1));
}

result<std::vector<listedCharacter>> decodeCharacterList(const packetBytes& p) {
  // Header, opcode and count take 16 + 4 + 4 = 24 bytes.
  if (p.size() < 24 || getBE32(p, 16) != 0x0E) return fail(error("not a character list"));
  const std::uint32_t count = getBE32(p, 20);
  std::size_t at = 24;
  std::vector<listedCharacter> out;
  // Steps over the word only when it matches, so `at` stays on the offending word after a failure.
  const auto expect = [&](std::uint32_t want) -> bool {
    if (at + 4 > p.size() || getBE32(p, at) != want) return false;
    at += 4;
    return true;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    listedCharacter c;
    // The fixed part up to and including the name length is seven words, 28 bytes, so this one
    // test covers the unchecked reads below. It also stops a count larger than the data.
    if (at + 28 > p.size() || !expect(3)) return fail(errorf("character {}: bad first word", i));
    c.id = getBE32(p, at);
    c.playfield = getBE32(p, at + 4);
    at += 8;
    if (!expect(0) || !expect(3) || !expect(c.id)) return fail(errorf("character {}: bad words around the id", i));
    const std::uint32_t n = getBE32(p, at);
    at += 4;
    // Behind the name come another seven words: the 5, the level and five trailing words.
    if (at + n + 28 > p.size()) return fail(errorf("character {}: name runs past the end", i));
    c.name.assign(p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    if (!expect(5)) return fail(errorf("character {}: bad word before the level", i));
    c.level = getBE32(p, at);
    at += 4;
    for (std::uint32_t w : {1u, 1u, 0u, 0u, 0u})
      if (!expect(w)) return fail(errorf("character {}: bad trailing words", i));
    out.push_back(std::move(c));
  }
  // The records must use up the packet exactly.
  if (at != p.size()) return fail(error("bytes after the last character"));
  return out;
}

result<gameClient> gameClient::connect(int port, const std::string& source) {
  auto c = tcpClient::connectFrom(source, port);
  if (!c) return fail(c.error());
  return gameClient(std::move(*c));
}

gameClient mustConnect(int port, const std::string& source) {
  auto c = gameClient::connect(port, source);
  if (!c) throw std::runtime_error("connect to port " + std::to_string(port) + ": " + c.error().message());
  return std::move(*c);
}

error gameClient::send(const packetBytes& frame) {
  return conn_.write(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

result<packetBytes> gameClient::readPacket(milliseconds timeout) {
  // Bytes read beyond one packet stay in `pending_` for the next call.
  const auto fill = [&](std::size_t n) -> result<bool> {
    // False means the stream ended first, an error that a read failed. The time-out starts anew
    // with each read.
    while (pending_.size() < n) {
      auto more = conn_.readSome(timeout);
      if (!more) return fail(more.error());
      if (more->empty()) return false;
      pending_ += *more;
    }
    return true;
  };
  auto got = fill(16);
  if (!got) return fail(got.error());
  // An end between packets is normal and gives an empty packet; an end within the header is an
  // error.
  if (!*got) {
    if (!pending_.empty()) return fail(errorf("stream ended after {} bytes of a header", pending_.size()));
    return packetBytes{};
  }
  const std::size_t length = static_cast<std::uint8_t>(pending_[6]) << 8 | static_cast<std::uint8_t>(pending_[7]);
  // The length includes the header, so a value below 16 cannot be valid.
  if (length < 16) return fail(errorf("reply length {}", length));
  const std::size_t padded = (length + 3) & ~std::size_t{3};
  got = fill(padded);
  if (!got) return fail(got.error());
  if (!*got) return fail(errorf("stream ended inside a packet of {} bytes", length));
  for (std::size_t i = length; i < padded; ++i)
    if (pending_[i] != 0) return fail(error("padding is not zero"));
  packetBytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(length));
  // Erases the padding too, so the next packet's header starts at offset 0.
  pending_.erase(0, padded);
  return out;
}

result<bool> gameClient::closedByServer(milliseconds timeout) {
  // Unread bytes count as not closed, without touching the socket. Newly arriving data also
  // answers false, while a failed read is passed on as an error.
  if (!pending_.empty()) return false;
  auto rest = conn_.readSome(timeout);
  if (!rest) return fail(rest.error());
  return rest->empty();
}

}  // namespace qv::testing
