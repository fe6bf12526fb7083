#pragma once
// The item catalog index of the running server: built on the first console
// request that needs it (never at start), from the game content and the
// later layout's zone links, then shared read-only by every request.
#include "item_catalog/catalog_index.hpp"

namespace qv {

struct server;

// The index; the first caller builds it while any others wait for that one
// build, later callers return at once.
const itemCatalogIndex& itemCatalog(server& srv);

}  // namespace qv
