#pragma once
// The login and world connection handlers as they stand until the login
// server and the world connection loop arrive: each registers its connection
// with the service registry and reads until the connection ends.
// Network layer only.
#include "runtime/net_conn.hpp"
#include "runtime/service_tasks.hpp"

#include <memory>

namespace qv {

struct server;

awaitable<error> serveLogin(server& srv, std::shared_ptr<netConn> conn);
awaitable<error> serveWorldConnection(server& srv, std::shared_ptr<netConn> conn);

// Registers `conn`, reads until it ends and leaves; the closed-connection
// error when the registry refused it or a stop closed it.
awaitable<error> holdRegisteredConnection(std::shared_ptr<serviceTasks> tasks, std::shared_ptr<netConn> conn);

}  // namespace qv
