#pragma once
// Complete game messages one after another in one buffer, with where each
// starts. A crowd's first picture is some twenty thousand small messages: as
// separate vectors each costs an allocation, a copy into the output queue and
// a free; packed they are written in place and queued with one copy.
#include "protocol/message_packet.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

class packedMessages {
 public:
  void reserve(std::size_t messages, std::size_t bytes);
  // Copies complete messages; an empty one (a builder with nothing to say)
  // is left out, as the output leaves it out.
  void add(std::span<const std::uint8_t> message);
  void add(const gameMessages& messages);
  // messagePacket's bytes, written in place.
  void message(std::uint32_t messageType, std::uint32_t identityType, std::uint32_t identityInstance,
               std::span<const std::uint8_t> body = {});
  // A message whose body `writeBody(packetWriter&)` writes in place.
  template <class Body>
  void messageWith(std::uint32_t messageType, std::uint32_t identityType, std::uint32_t identityInstance,
                   Body&& writeBody) {
    starts_.push_back(bytes_.size());
    writeMessagePacketWith(bytes_, messageType, identityType, identityInstance, writeBody);
  }
  // characterStatPacket's bytes, written in place.
  void characterStat(std::uint32_t characterID, std::uint32_t stat, std::uint32_t value);

  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  std::size_t byteSize() const { return bytes_.size(); }
  // Where each message starts in the buffer.
  std::span<const std::size_t> starts() const { return starts_; }
  // The buffer (the messages one after another), handed over; the starts stay.
  std::vector<std::uint8_t> takeBytes() { return bytes_.take(); }
  std::span<const std::uint8_t> operator[](std::size_t i) const;
  // Each message as a view into the buffer, valid until the next change.
  std::vector<std::span<const std::uint8_t>> views() const;
  // Each message as its own vector, for the paths that keep them apart.
  gameMessages messages() const;

 private:
  packetWriter bytes_;
  std::vector<std::size_t> starts_;
};

}  // namespace qv
