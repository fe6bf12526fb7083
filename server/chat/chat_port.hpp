#pragma once
// The chat port's connection handlers: each connection gets a chat client
// (chat/chat_client.hpp) served by a task of its own. Connection-handling
// code only: the handlers name Asio's awaitable.
#include "chat/chat_client.hpp"
#include "net/conn.hpp"

#include <functional>
#include <memory>

namespace qv {

struct server;

// Fills in a new client before it is served (the browser gateway: its
// stream, character, credential and status page).
using chatClientPreparation = std::function<void(const std::shared_ptr<chatClient>&)>;

// `serveChatClient` of the server for every connection: each gets a new
// client, filled in by `prepare` when given, served to its end. The answer is
// the error that ended it (none for an orderly end after the login); the
// caller logs it.
connHandler chatClientHandler(server& srv, chatClientPreparation prepare);

// The chat port's handler: `chatClientHandler` with nothing filled in; a
// connection that has not logged in within the login port's idle limit is
// closed (logged at most once a minute per address). How many may wait for
// their login is the listener's descriptor budget's business.
connHandler chatHandler(server& srv);

}  // namespace qv
