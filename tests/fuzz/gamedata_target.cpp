// The game-content loader on the small valid tree with one file replaced.
#include "fuzz_targets.hpp"

#include "gamedata/valid_fixture.hpp"

#include <memory>

namespace qv {

int fuzzGameData(const std::uint8_t* data, std::size_t size) {
  static const std::map<std::string, std::string> valid = validFixture();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto lineEnd = input.find('\n');
  if (lineEnd == std::string_view::npos) return 0;
  const std::string name(input.substr(0, lineEnd));
  // Only the tree's own files and new tables beside them: the names
  // themselves are not what is fuzzed here.
  if (!valid.contains(name) && !name.starts_with("zones/zone_") && !name.starts_with("items/items_")) return 0;
  auto files = valid;
  files[name] = std::string(input.substr(lineEnd + 1));
  auto content = std::make_unique<gameContent>();
  (void)loadGameContent(embeddedFS::fromFiles(std::move(files)), *content);
  return 0;
}

}  // namespace qv
