/*
 * Holds an accepted chat connection in the service registry while reading it to its end, and
 * leaves before returning the read's result.
 */
#include "social/chat_client.hpp"

#include "runtime/state.hpp"

namespace qv {

awaitable<error> serveChatClient(server& srv, std::shared_ptr<chatClient> client) {
  std::shared_ptr<serviceTasks> tasks = srv.tasks;
  serviceEntry entry = co_await enterConnection(tasks, client->conn);
  if (!entry.accepted) co_return closedConnection();
  error err = co_await drainConnection(*client->conn);
  entry.leave();
  co_return err;
}

}  // namespace qv
