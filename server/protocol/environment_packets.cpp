/*
 * Builds the game time and weather messages, each with a fixed-length body under the character's
 * identity.
 */
#include "protocol/environment_packets.hpp"
#include "protocol/message_types.hpp"

#include "protocol/message_packet.hpp"
#include "protocol/packet_reader.hpp"

#include <array>

namespace qv {

namespace {

// The client's own numbering of the administrator's weather codes.
std::uint8_t clientWeather(std::int64_t weather) {
  // Codes 0 and 1, and anything outside 2 to 4, become 3.
  switch (weather) {
    case 2:
      return 0;
    case 3:
      return 2;
    case 4:
      return 1;
    default:
      return 3;
  }
}

}  // namespace

std::vector<std::uint8_t> gameTimePacket(std::uint32_t character, double seconds) {
  packetWriter body(12);
  // A float keeps steps of 1/128 second near 86400.
  body.f32(static_cast<float>(seconds));
  body.u32(0);
  body.u32(1);
  return messagePacket(gameTimeMessage, characterIdentity, character, body.written());
}

std::vector<std::uint8_t> weatherPacket(std::uint32_t character, std::int64_t weather, float x, float y, float z) {
  static constexpr std::array<std::uint8_t, 12> head{0x00, 0x01, 0, 0, 0, 0x04, 0, 0x01, 0x49, 0x74, 0x24, 0x00};
  static constexpr std::array<std::uint8_t, 6> colour{0xFF, 0xFF, 0xFF, 0xA0, 0xAA, 0xB4};
  // 12 head bytes, 4 single bytes, a word, 6 colour bytes, 1 byte, three floats and a word make
  // 43.
  packetWriter body(43);
  body.bytes(head);
  body.u8(clientWeather(weather));
  body.u8(0x46);
  body.u8(0);
  body.u8(0x14);
  body.u32(0);
  body.bytes(colour);
  // Nonzero only for code 4, which clientWeather sends as 1.
  body.u8(weather == 4 ? 0x19 : 0);
  body.f32(x);
  body.f32(y);
  body.f32(z);
  body.u32(0);
  return messagePacket(weatherMessage, characterIdentity, character, body.written());
}

}  // namespace qv
