#pragma once
// A connection that takes every write and has nothing to read: for driving
// zones directly in a benchmark, where only the zone's own work is timed.
#include "net/conn.hpp"

#include <boost/asio/awaitable.hpp>

namespace qv {

class nullConn final : public netConn {
 public:
  awaitable<result<std::size_t>> read(std::span<std::uint8_t>) override { co_return fail(closedConnection()); }
  awaitable<error> write(std::span<const std::uint8_t>) override { co_return error{}; }
  void close() override {}
  netAddress remoteAddress() const override { return {"127.0.0.1", 1}; }
  netAddress localAddress() const override { return {"127.0.0.1", 2}; }
};

}  // namespace qv
