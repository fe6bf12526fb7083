/*
 * Stores a zone's fanned-out messages at fixed addresses and copies one client's share of them
 * into an output buffer. Both keep overloads take their storage from room, append records a
 * message whose spans point into it, and copyReferenced walks a range chunk by chunk, picking by
 * slot. Nothing here locks, so one thread at a time may add to a batch.
 */
#include "net/fanout_batch.hpp"

#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"

#include <algorithm>
#include <cstring>

namespace qv {

namespace {

// Storage is taken in blocks of words, the first this small, each next one
// twice the last up to the most (a larger piece gets its own).
constexpr std::size_t firstBlockWords = 64;
constexpr std::size_t mostBlockWords = 8 * 1024;

}  // namespace

// A piece that does not fit abandons the rest of the current block: with 60 of 64 words used, a
// request for 10 opens a block of 128. Growing blocks_ moves only the pointers, so spans handed
// out earlier stay valid.
std::uint64_t* fanoutBatch::room(std::size_t words) {
  if (blocks_.empty() || blockUsed_ + words > blockWords_) {
    const std::size_t next = blocks_.empty() ? firstBlockWords : std::min(blockWords_ * 2, mostBlockWords);
    const std::size_t size = std::max(words, next);
    blocks_.push_back(std::make_unique_for_overwrite<std::uint64_t[]>(size));
    blockUsed_ = 0;
    blockWords_ = size;
  }
  std::uint64_t* at = blocks_.back().get() + blockUsed_;
  blockUsed_ += words;
  return at;
}

std::span<const std::uint8_t> fanoutBatch::keep(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  auto* at = reinterpret_cast<std::uint8_t*>(room((bytes.size() + 7) / 8));
  std::memcpy(at, bytes.data(), bytes.size());
  return {at, bytes.size()};
}

std::span<const std::uint64_t> fanoutBatch::keep(std::span<const std::uint64_t> words) {
  if (words.empty()) return {};
  std::uint64_t* at = room(words.size());
  std::copy(words.begin(), words.end(), at);
  return {at, words.size()};
}

void fanoutBatch::append(const message& m) {
  const std::size_t chunk = chunkOf(count_);
  // Index 15 is the last of chunk 0 and index 16 opens chunk 1. The caller must check full()
  // first, since index 65,520 would fall in chunk 12, past the array.
  if (!chunks_[chunk]) chunks_[chunk] = std::make_unique<message[]>(chunkStart(chunk + 1) - chunkStart(chunk));
  chunks_[chunk][count_ - chunkStart(chunk)] = m;
  ++count_;
}

std::size_t copyReferenced(const fanoutReference& ref, std::vector<std::uint8_t>& out) {
  if (!ref.batch) return 0;
  const std::size_t start = out.size();
  for (std::size_t i = ref.from; i < ref.to;) {
    const std::span<const fanoutBatch::message> run = ref.batch->run(i, ref.to);
    for (const fanoutBatch::message& m : run) {
      if (!m.has(ref.slot)) continue;
      const std::span<const std::uint8_t> bytes = ref.later && !m.later.empty() ? m.later : m.plain;
      const std::size_t at = out.size();
      out.insert(out.end(), bytes.begin(), bytes.end());
      // The stamp goes into the copy because the batch's bytes are shared by all receivers. A
      // message too short to hold the field is copied unstamped.
      if (bytes.size() >= receiverOffset + 4) putU32(out, at + receiverOffset, ref.receiver);
    }
    i += run.size();
  }
  return out.size() - start;
}

}  // namespace qv
