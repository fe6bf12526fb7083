#pragma once
// The zone's side of its fan-out batch (net/fanout_batch.hpp): the batch
// being written and, by viewer slot, which clients have messages in it not
// yet referenced from their output queues. Held by the viewer index, whose
// slots address the batch. Zone task only; world/output.hpp fills and
// hands it out.
#include "net/fanout_batch.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace qv {

struct zoneFanout {
  std::shared_ptr<fanoutBatch> batch;  // null until a message comes
  // Slots with messages not yet referenced; of those, the ones to reference
  // at the end of the zone's current work (anything but a held relay).
  std::vector<std::uint64_t> open, urgent;
  // By slot: the first message of `batch` not yet referenced for it, and the
  // step that sent it (a literal: a failed reference is logged under it).
  std::vector<std::uint32_t> from;
  std::vector<std::string_view> step;
  // By slot: the bytes of those messages in its layout, counted by the
  // senders in their walks of the receivers; its reference's size.
  std::vector<std::size_t> bytes;
  int scopes = 0;  // nested fanoutScope (world/output.hpp)

  void count(std::uint32_t slot, std::size_t n) {
    cover(slot + 1);
    bytes[slot] += n;
  }
  // Makes `bytes` hold the slots below `slots`, so that a walk of many
  // receivers adds to them without a check each.
  void cover(std::size_t slots) {
    if (bytes.size() < slots) bytes.resize((slots + 63) / 64 * 64);
  }
  std::size_t counted(std::uint32_t slot) const { return slot < bytes.size() ? bytes[slot] : 0; }

  bool pending(std::uint32_t slot) const {
    return slot / 64 < open.size() && ((open[slot / 64] >> (slot % 64)) & 1u) != 0;
  }
  void clear(std::uint32_t slot) {
    if (slot / 64 < open.size()) {
      open[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
      urgent[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
    }
    if (slot < from.size()) from[slot] = batch ? batch->size() : 0;
    if (slot < bytes.size()) bytes[slot] = 0;
  }
  bool anyOpen() const {
    for (std::uint64_t w : open)
      if (w) return true;
    return false;
  }
};

}  // namespace qv
