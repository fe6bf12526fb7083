// The strict YAML reader on one item record. Whatever it accepts is a single
// document, and the item pages' writer turns it into text that the reader
// accepts again and that writes back the same.
#include "fuzz_targets.hpp"

#include "gamedata/types.hpp"
#include "gamedata/yaml_decode.hpp"
#include "gamedata/yaml_encode.hpp"

#include <cstdlib>
#include <string_view>

namespace qv {

int fuzzItemYAML(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Item item;
  if (decodeYAML(text, item)) return 0;
  // The other reader of the same stream must see one document too.
  if (auto docs = parseYAMLDocuments(text); docs && docs->size() != 1) std::abort();
  auto written = encodeYAML(item);
  if (!written) std::abort();
  Item back;
  if (decodeYAML(*written, back)) std::abort();
  auto again = encodeYAML(back);
  if (!again || *again != *written) std::abort();
  return 0;
}

}  // namespace qv
