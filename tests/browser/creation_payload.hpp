#pragma once
// A creation request of the game's creator, laid out field by field, for the
// tests of the creation conversation.
#include "protocol/bytes.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qv::testing {

struct creationChoice {
  std::string name = "Newhero";
  std::uint32_t breed = 1;
  std::uint32_t sex = 2;
  std::uint32_t profession = 1;
  std::uint32_t head = 0;
  std::uint32_t height = 100;
  std::uint32_t build = 1;
  std::uint32_t firstBlock = 3;   // L1
  std::uint32_t secondBlock = 5;  // L2
};

// The payload (the packet from offset 20 on).
inline std::vector<std::uint8_t> creationPayload(const creationChoice& c) {
  std::vector<std::uint8_t> p;
  const auto word = [&](std::uint32_t v) {
    const std::size_t at = p.size();
    p.resize(at + 4);
    putU32(p, at, v);
  };
  word(4);
  word(0xDEADBEEF);
  p.push_back(0x61);
  p.insert(p.end(), 28, 0x11);
  word(4);
  word(0);
  word(static_cast<std::uint32_t>(c.name.size()));
  p.insert(p.end(), c.name.begin(), c.name.end());
  word(c.breed);
  word(c.sex);
  word(c.profession);
  word(0);
  word(c.firstBlock);
  p.insert(p.end(), c.firstBlock, 0x22);
  word(0);
  word(c.secondBlock);
  p.insert(p.end(), c.secondBlock, 0x33);
  word(c.head);
  word(c.height);
  word(c.build);
  return p;
}

// A whole client packet with `payload` (header, opcode, payload, padding).
inline std::vector<std::uint8_t> creationClientPacket(std::uint32_t opcode, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out(paddedLength(20 + payload.size()), 0);
  putU16(out, 6, static_cast<std::uint16_t>(20 + payload.size()));
  putU32(out, 16, opcode);
  std::copy(payload.begin(), payload.end(), out.begin() + 20);
  return out;
}

}  // namespace qv::testing
