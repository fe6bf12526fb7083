#pragma once
// The writer task that drains a connection's output queue
// (net/client_output.hpp). Network layer only: names the coroutines.
#include "net/client_output.hpp"
#include "net/conn.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <span>

namespace qv {

// One write of all of `bytes` that must finish within `deadline`; when the
// deadline passes first the connection is closed and the write fails with
// "write ADDRESS: i/o timeout".
awaitable<error> writeWithDeadline(netConn& conn, std::span<const std::uint8_t> bytes, nanoseconds deadline);

// Starts the writer of `output` on `ex` (the connection's strand): from now
// on sends are queued. Does nothing when a writer was started already.
void startWriter(const std::shared_ptr<clientOutput>& output, std::shared_ptr<netConn> conn,
                 const boost::asio::any_io_executor& ex, nanoseconds deadline = clientWriteDeadline);

// Lets the writer send what is queued, then waits until it has ended and
// closed the connection. Without a writer it answers at once.
awaitable<void> finishWriter(std::shared_ptr<clientOutput> output);

}  // namespace qv
