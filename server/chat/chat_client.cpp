#include "chat/chat_client.hpp"

#include "net/await.hpp"
#include "world/state.hpp"

namespace qv {

namespace {

awaitable<error> serveChatClient(std::shared_ptr<serviceTasks> tasks, std::shared_ptr<chatClient> client) {
  serviceEntry entry = co_await enterConnection(tasks, client->conn);
  if (!entry.accepted) co_return closedConnection();
  co_return co_await drainConnection(*client->conn);
}

}  // namespace

connHandler chatHandler(server& srv) {
  return [&srv](std::shared_ptr<netConn> conn) {
    auto client = std::make_shared<chatClient>();
    client->conn = std::move(conn);
    return serveChatClient(srv.tasks, std::move(client));
  };
}

}  // namespace qv
