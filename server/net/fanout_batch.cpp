#include "net/fanout_batch.hpp"

#include "protocol/bytes.hpp"
#include "protocol/message_packet.hpp"

#include <algorithm>
#include <cstring>

namespace qv {

namespace {

// Storage is taken in blocks of this many words (a larger piece gets its own).
constexpr std::size_t blockWords = 8 * 1024;

}  // namespace

std::uint64_t* fanoutBatch::room(std::size_t words) {
  if (blocks_.empty() || blockUsed_ + words > blockWords_) {
    const std::size_t size = std::max(words, blockWords);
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
  const std::size_t chunk = count_ / chunkMessages;
  if (!chunks_[chunk]) chunks_[chunk] = std::make_unique<message[]>(chunkMessages);
  chunks_[chunk][count_ % chunkMessages] = m;
  ++count_;
}

std::size_t copyReferenced(const fanoutReference& ref, std::vector<std::uint8_t>& out) {
  if (!ref.batch) return 0;
  const std::size_t start = out.size();
  for (std::uint32_t i = ref.from; i < ref.to; ++i) {
    const fanoutBatch::message& m = ref.batch->at(i);
    if (!m.has(ref.slot)) continue;
    const std::span<const std::uint8_t> bytes = ref.later && !m.later.empty() ? m.later : m.plain;
    const std::size_t at = out.size();
    out.insert(out.end(), bytes.begin(), bytes.end());
    if (bytes.size() >= receiverOffset + 4) putU32(out, at + receiverOffset, ref.receiver);
  }
  return out.size() - start;
}

}  // namespace qv
