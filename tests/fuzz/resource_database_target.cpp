// The resource database reader over an index and a data file from the input;
// every record the index lists is read.
#include "fuzz_targets.hpp"

#include "assets/game_database.hpp"

#include <cstdlib>
#include <map>
#include <string>

namespace qv {

int fuzzResourceDatabase(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t indexSize =
      std::min<std::size_t>(size - 4, data[0] | data[1] << 8 | data[2] << 16 | std::size_t{data[3]} << 24);
  const char* text = reinterpret_cast<const char*>(data) + 4;
  std::map<std::string, std::string> files;
  files[std::string(gameDatabaseIndexPath)] = std::string(text, indexSize);
  files[std::string(gameDatabaseDataPath)] = std::string(text + indexSize, size - 4 - indexSize);
  auto db = readGameDatabase(embeddedFS::fromFiles(std::move(files)));
  if (!db) return 0;
  for (const auto& [key, offset] : db->positions()) {
    auto record = db->read(static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key));
    if (record && static_cast<std::int64_t>(record->payload.size()) > db->size()) std::abort();
  }
  return 0;
}

}  // namespace qv
