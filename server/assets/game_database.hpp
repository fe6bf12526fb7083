#pragma once
// The game client's resource database inside the client data tree: an index
// file read whole at start and a data file of records read one at a time by
// record type and id (playfields, tilemaps, surfaces, collision models,
// mission entrances, item icons).
#include "assets/embedded_fs.hpp"
#include "task/error.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

namespace qv {

inline constexpr std::string_view gameDatabaseIndexPath = "vorlund-assets-14.9.1/cd_image/data/db/ResourceDatabase.idx";
inline constexpr std::string_view gameDatabaseDataPath = "vorlund-assets-14.9.1/cd_image/data/db/ResourceDatabase.dat";

// Record types the server reads.
inline constexpr std::uint32_t resourcePlayfield = 1000001;
inline constexpr std::uint32_t resourceTilemap = 1000009;
inline constexpr std::uint32_t resourceSurface = 1000013;
inline constexpr std::uint32_t resourceMissionEntrance = 1000026;
inline constexpr std::uint32_t resourceCollisionModel = 1010002;
inline constexpr std::uint32_t resourceItemIcon = 1010008;

struct gameResource {
  // A view of the record's bytes in the tree the database was read from; it
  // stays valid while that tree (or the database) lives. The embedded tree
  // lives for the whole process.
  std::string_view payload;
  std::uint32_t format = 0;  // the record's format word
};

class gameDatabase {
 public:
  gameDatabase() = default;

  // (type << 32 | id) to the record's offset in the data file.
  using positionMap = std::unordered_map<std::uint64_t, std::uint32_t>;
  static std::uint64_t key(std::uint32_t type, std::uint32_t id) { return std::uint64_t{type} << 32 | id; }

  const positionMap& positions() const { return positions_; }
  bool contains(std::uint32_t type, std::uint32_t id) const { return positions_.count(key(type, id)) > 0; }
  // The data file's length in bytes.
  std::int64_t size() const { return size_; }

  // The payload and format word of one record. A record the index does not
  // list fails with an error that `is` fileNotExist(). Safe from any number
  // of threads at once.
  result<gameResource> read(std::uint32_t type, std::uint32_t id) const;

  // Closes the data file; later reads fail. Closing it again fails with
  // "file already closed".
  error close();

 private:
  friend result<gameDatabase> readGameDatabase(const embeddedFS& tree);
  result<std::string_view> readAt(std::uint64_t offset, std::uint64_t n) const;

  positionMap positions_;
  embeddedFS tree_;        // keeps the data file's bytes alive
  std::string_view data_;  // the data file
  std::int64_t size_ = 0;
  std::unique_ptr<std::atomic<bool>> closed_ = std::make_unique<std::atomic<bool>>(false);
};

// Reads the resource database of the client data tree held by `tree` (the
// embedded asset tree, in which "vorlund-assets-14.9.1/" lies at the top):
// the whole index, checked, and the data file kept open for reads.
result<gameDatabase> readGameDatabase(const embeddedFS& tree);

}  // namespace qv
