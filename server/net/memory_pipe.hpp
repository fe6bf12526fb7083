#pragma once
// An in-memory, full-duplex, unbuffered connection: what one end writes, the
// other end reads, and a write returns only once the reader has taken all of
// it. Closing either end ends both: the closer's own reads and writes fail
// with closedConnection(), the other end reads endOfStream() and its writes
// fail with closedConnection(). Network layer only: names awaitable.
#include "net/conn.hpp"

#include <memory>
#include <utility>

namespace qv {

// Two connected ends; each answers `remote` of its side as its remote address.
std::pair<std::shared_ptr<netConn>, std::shared_ptr<netConn>> memoryPipe(netAddress firstRemote,
                                                                         netAddress secondRemote);

}  // namespace qv
