#pragma once
// The chat port's connection handler. Until the chat runtime exists it only
// keeps the connection registered with the service registry, so that a stop
// closes it, and reads until the connection ends.
#include "runtime/net_conn.hpp"
#include "runtime/service_tasks.hpp"

#include <memory>

namespace qv {

struct server;

// One chat connection.
struct chatClient {
  std::shared_ptr<netConn> conn;
};

// Registers the client's connection (a stop closes it; refused: the
// closed-connection error), serves it until it ends and leaves.
awaitable<error> serveChatClient(server& srv, std::shared_ptr<chatClient> client);

}  // namespace qv
