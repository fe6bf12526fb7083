/*
 * Parses a binary index into a map from record type and id to a data file offset, then serves
 * single records as views into the data file's bytes. readGameDatabase follows a linked chain of
 * index blocks and fails at the first inconsistency, so no partly read index is returned. Offsets
 * are not checked against the data file until read asks for the record through readAt, which
 * bounds the slice and refuses once close has set the flag.
 */
#include "assets/game_database.hpp"

#include <unordered_set>

namespace qv {

namespace {

// The caller must know that four bytes exist from `at`; nothing is checked here. Bytes 01 02 00 00
// give 0x0201 = 513.
std::uint32_t le32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::uint16_t le16(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t be32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

const error& unexpectedEnd() {
  static const error e("unexpected end of file");
  return e;
}

const error& fileClosed() {
  static const error e("file already closed");
  return e;
}

constexpr std::size_t indexHeaderSize = 76;  // 72 unread bytes and the first block's offset
constexpr std::uint64_t blockHeaderSize = 18;
constexpr std::uint64_t entrySize = 12;
constexpr std::uint64_t recordHeaderSize = 34;

}  // namespace

result<gameDatabase> readGameDatabase(const embeddedFS& tree) {
  auto index = tree.readFile(gameDatabaseIndexPath);
  if (!index) return fail(index.error());
  const std::string_view idx = *index;
  if (idx.size() < indexHeaderSize) return fail(error("truncated game resource index"));

  gameDatabase db;
  // The chain is followed only once per block, so a looping chain is an error
  // rather than an endless walk.
  std::unordered_set<std::uint32_t> visited;
  for (std::uint32_t block = le32(idx, 72); block != 0;) {
    // The sum is taken in 64 bits: an offset near 2^32 would wrap in 32 bits and pass the size
    // check.
    if (visited.count(block) || std::uint64_t{block} + blockHeaderSize > idx.size()) {
      return fail(errorf("invalid game resource index block {}", block));
    }
    visited.insert(block);
    const std::uint16_t n = le16(idx, block + 8);
    if (std::uint64_t{block} + blockHeaderSize + entrySize * n > idx.size()) {
      return fail(errorf("truncated game resource index block {}", block));
    }
    for (std::uint16_t i = 0; i < n; ++i) {
      // Entry 2 of a block at 100 starts at 100 + 18 + 24 = 142.
      const std::size_t at = block + blockHeaderSize + entrySize * i;
      const std::uint32_t offset = le32(idx, at);
      const std::uint32_t type = be32(idx, at + 4);
      const std::uint32_t id = be32(idx, at + 8);
      if (!db.positions_.emplace(gameDatabase::key(type, id), offset).second) {
        return fail(errorf("duplicate game resource {}/{}", type, id));
      }
    }
    // A block's first four bytes hold the next block's offset; 0 ends the chain.
    block = le32(idx, block);
  }

  auto data = tree.readFile(gameDatabaseDataPath);
  if (!data) return fail(data.error());
  // The tree is memory, so every read is a slice of it: positioned by nature,
  // with no shared file position.
  db.tree_ = tree;
  db.data_ = *data;
  db.size_ = static_cast<std::int64_t>(data->size());
  return db;
}

result<std::string_view> gameDatabase::readAt(std::uint64_t offset, std::uint64_t n) const {
  if (!closed_ || closed_->load(std::memory_order_acquire)) return fail(fileClosed());
  // Testing offset first keeps the subtraction from wrapping.
  if (offset > data_.size() || n > data_.size() - offset) return fail(unexpectedEnd());
  return data_.substr(offset, n);
}

result<gameResource> gameDatabase::read(std::uint32_t type, std::uint32_t id) const {
  const auto it = positions_.find(key(type, id));
  if (it == positions_.end()) return fail(wrapf(fileNotExist(), "game resource {}/{}: {}", type, id, fileNotExist()));
  const std::uint64_t offset = it->second;

  auto header = readAt(offset, recordHeaderSize);
  if (!header) return fail(wrapf(header.error(), "game resource {}/{} header: {}", type, id, header.error()));
  const std::uint32_t length = le32(*header, 18);
  // The length word also counts the last 12 header bytes, so a record ends at offset + 22 +
  // length. With length 112 the payload is 100 bytes from offset + 34 and ends at offset + 134. A
  // length under 12 would wrap the subtraction below.
  if (le32(*header, 10) != type || le32(*header, 14) != id || length < 12 ||
      offset + length + 22 > static_cast<std::uint64_t>(size_)) {
    return fail(errorf("invalid game resource {}/{} header", type, id));
  }

  auto payload = readAt(offset + recordHeaderSize, length - 12);
  if (!payload) return fail(wrapf(payload.error(), "game resource {}/{} payload: {}", type, id, payload.error()));
  return gameResource{*payload, le32(*header, 30)};
}

error gameDatabase::close() {
  if (!closed_) return {};  // moved from: it holds no file
  // With exchange, one of several concurrent callers succeeds. The bytes stay held by tree_, so
  // payloads already handed out remain readable.
  if (closed_->exchange(true, std::memory_order_acq_rel)) return fileClosed();
  return {};
}

}  // namespace qv
