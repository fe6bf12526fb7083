#include "assets/versions.hpp"

namespace qv {

const assetTable& Versions() {
  static const assetTable table = [] {
    assetTable t;
    for (const auto* row = detail::assetVersionRows; row->path != nullptr; ++row) t.emplace(row->path, row->tag);
    return t;
  }();
  return table;
}

const assetTable& PathAliases() {
  // The client's help file name holds an apostrophe; the tree stores it with
  // an underscore instead.
  static const assetTable table{
      {std::string(clientTreeName) + "/cd_image/text/help/What _s-This General Help.txt",
       std::string(clientTreeName) + "/cd_image/text/help/What 's-This General Help.txt"},
  };
  return table;
}

}  // namespace qv
