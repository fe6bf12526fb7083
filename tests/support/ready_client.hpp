#pragma once
// A ready client, done loading, as the join leaves it: for tests and
// benchmarks that file clients in a zone directly. Header only, without the
// test framework, so that benchmarks include it too.
#include "net/conn.hpp"
#include "world/state.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace qv {

// A ready client, done loading, of character `id` on `conn` (none for a
// client that is never written to), of the later layout with `later`.
inline std::shared_ptr<worldClient> readyClient(std::uint32_t id, std::shared_ptr<netConn> conn, bool later) {
  auto c = std::make_shared<worldClient>();
  c->conn = std::move(conn);
  c->id = id;
  c->ready = true;
  c->loading = false;
  c->target = later;
  return c;
}

}  // namespace qv
