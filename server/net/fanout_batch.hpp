#pragma once
// The messages a zone fans out to many of its clients during one stretch of
// work: each message is kept once, with the slots of the clients it goes to
// and, when a later-layout client receives it, its translation. A client's
// output queue holds a reference to a range of it; the connection's writer
// copies the messages meant for its slot, stamped with its receiver id, on
// its own thread.
//
// Append-only, and nothing appended ever moves: the messages a reference
// covers were all written before the reference was handed to the queue
// (under the queue's lock), so the writer reads them while the zone goes on
// appending after them. Free of Asio.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qv {

class fanoutBatch {
 public:
  struct message {
    std::span<const std::uint8_t> plain;
    std::span<const std::uint8_t> later;  // empty: no later-layout receiver
    // The receivers' slots as bits; when empty, `single` alone.
    std::span<const std::uint64_t> words;
    std::uint32_t single = 0;
    bool has(std::uint32_t slot) const {
      if (words.empty()) return slot == single;
      return slot / 64 < words.size() && ((words[slot / 64] >> (slot % 64)) & 1u) != 0;
    }
  };

  // A reference keeps its whole batch alive, and most batches (a tick's few
  // messages) are small: the messages are kept in chunks that double in
  // size from the first one's, their bytes in blocks that double up to 64 KiB.
  static constexpr std::size_t firstChunk = 16;
  static constexpr std::size_t chunks = 12;
  static constexpr std::size_t capacity = firstChunk * ((std::size_t{1} << chunks) - 1);  // 65,520 messages

  fanoutBatch() = default;
  fanoutBatch(const fanoutBatch&) = delete;
  fanoutBatch& operator=(const fanoutBatch&) = delete;

  // --- The zone's side. ---
  // Copies into the batch's own storage, which never moves.
  std::span<const std::uint8_t> keep(std::span<const std::uint8_t> bytes);
  std::span<const std::uint64_t> keep(std::span<const std::uint64_t> words);
  // Whether another message fits; a full batch is followed by a new one.
  bool full() const { return count_ == capacity; }
  bool fits(std::size_t messages) const { return capacity - count_ >= messages; }
  // Appends a message whose spans lie in this batch's storage.
  void append(const message& m);
  std::uint32_t size() const { return static_cast<std::uint32_t>(count_); }

  // --- Both sides, for indexes below a handed-over reference's end. ---
  const message& at(std::size_t i) const {
    const std::size_t c = chunkOf(i);
    return chunks_[c][i - chunkStart(c)];
  }
  // The messages from `i` on that lie together in one chunk, up to `to` at most.
  std::span<const message> run(std::size_t i, std::size_t to) const {
    const std::size_t c = chunkOf(i);
    const std::size_t end = std::min(to, chunkStart(c + 1));
    return {chunks_[c].get() + (i - chunkStart(c)), end - i};
  }

 private:
  static std::size_t chunkOf(std::size_t i) {
    return static_cast<std::size_t>(std::bit_width((i + firstChunk) / firstChunk)) - 1;
  }
  static std::size_t chunkStart(std::size_t c) { return firstChunk * ((std::size_t{1} << c) - 1); }
  std::uint64_t* room(std::size_t words);
  std::array<std::unique_ptr<message[]>, chunks> chunks_;
  std::size_t count_ = 0;
  std::vector<std::unique_ptr<std::uint64_t[]>> blocks_;
  std::size_t blockUsed_ = 0, blockWords_ = 0;
};

// The messages [from, to) of a batch meant for one client.
struct fanoutReference {
  std::shared_ptr<const fanoutBatch> batch;
  std::uint32_t from = 0, to = 0;
  std::uint32_t slot = 0;      // the client's bit
  std::uint32_t receiver = 0;  // written, big-endian, into bytes 12..15 of each copy
  bool later = false;          // the client takes the translations
  // What its copy appends: counted by the zone as it appends the messages,
  // so that the queue admits it against its limit when it is queued.
  std::size_t bytes = 0;
};

// Appends the referenced messages meant for its slot, each stamped; answers
// how many bytes were appended.
std::size_t copyReferenced(const fanoutReference& ref, std::vector<std::uint8_t>& out);

}  // namespace qv
