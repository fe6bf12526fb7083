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
#include <array>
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

  static constexpr std::size_t chunkMessages = 256;
  static constexpr std::size_t maxChunks = 256;

  fanoutBatch() = default;
  fanoutBatch(const fanoutBatch&) = delete;
  fanoutBatch& operator=(const fanoutBatch&) = delete;

  // --- The zone's side. ---
  // Copies into the batch's own storage, which never moves.
  std::span<const std::uint8_t> keep(std::span<const std::uint8_t> bytes);
  std::span<const std::uint64_t> keep(std::span<const std::uint64_t> words);
  // Whether another message fits; a full batch is followed by a new one.
  bool full() const { return count_ == chunkMessages * maxChunks; }
  // Appends a message whose spans lie in this batch's storage.
  void append(const message& m);
  std::uint32_t size() const { return static_cast<std::uint32_t>(count_); }

  // --- Both sides, for indexes below a handed-over reference's end. ---
  const message& at(std::size_t i) const { return chunks_[i / chunkMessages][i % chunkMessages]; }

 private:
  std::uint64_t* room(std::size_t words);
  std::array<std::unique_ptr<message[]>, maxChunks> chunks_;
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
};

// Appends the referenced messages meant for its slot, each stamped; answers
// how many bytes were appended.
std::size_t copyReferenced(const fanoutReference& ref, std::vector<std::uint8_t>& out);

}  // namespace qv
