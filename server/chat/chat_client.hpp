#pragma once
// The chat port's connection handler. Until the chat runtime exists it only
// keeps the connection registered with the service registry, so that a stop
// closes it, and reads until the connection ends.
#include "net/conn.hpp"

#include <memory>

namespace qv {

struct server;

// One chat connection.
struct chatClient {
  std::shared_ptr<netConn> conn;
};

// The handler of the chat port: registers each connection (a stop closes it;
// refused: the closed-connection error), serves it until it ends and leaves.
connHandler chatHandler(server& srv);

}  // namespace qv
