/*
 * Holds a connection in the service registry while it is drained, and adapts the server value to
 * the login and world handlers.
 */
#include "runtime/connection_seams.hpp"

#include "runtime/login.hpp"
#include "runtime/state.hpp"

namespace qv {

awaitable<error> holdRegisteredConnection(std::shared_ptr<serviceTasks> tasks, std::shared_ptr<netConn> conn) {
  serviceEntry entry = co_await enterConnection(tasks, conn);
  if (!entry.accepted) co_return closedConnection();
  error err = co_await drainConnection(*conn);
  // Leaving comes after the drain has ended, because shutdown waits for the registry to finish;
  // the drain's error is kept until then.
  entry.leave();
  co_return err;
}

awaitable<error> serveLogin(server& srv, std::shared_ptr<netConn> conn) {
  const auto services = loginServicesOf(srv);
  return serveLogin(services, std::move(conn));
}

awaitable<error> serveWorldConnection(server& srv, std::shared_ptr<netConn> conn) {
  return holdRegisteredConnection(srv.tasks, std::move(conn));
}

}  // namespace qv
