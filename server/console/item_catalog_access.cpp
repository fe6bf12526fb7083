/*
 * Builds the shared index under call_once; if the build throws, the next caller tries again.
 */
#include "console/item_catalog_access.hpp"

#include "world/state.hpp"

#include <mutex>

namespace qv {

const itemCatalogIndex& itemCatalog(server& srv) {
  std::call_once(srv.catalogOnce, [&srv] {
    srv.catalog =
        std::make_shared<itemCatalogIndex>(buildItemCatalog(gameTables(srv), catalogLinkSet(srv.zoneLinks.get())));
  });
  return *srv.catalog;
}

}  // namespace qv
