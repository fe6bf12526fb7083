#pragma once
// One chat connection (the chat port's handlers are chat/chat_port.hpp). A
// connection comes from the chat port's listener (only its socket), from the
// browser gateway's tunnel (with the character the browser launched, its
// credential and the status page's address) or from a resumable browser
// stream (the same plus the stream). Each is served by a task of its own that
// greets it with a seed, reads its login and hands every later packet to the
// chat task.
#include "net/client_output.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace qv {

struct server;
class browserStream;
class netConn;

struct chatClient {
  chatClient() = default;
  chatClient(const chatClient&) = delete;
  chatClient& operator=(const chatClient&) = delete;

  // The output queue with its writer task; the chat task writes only here.
  std::shared_ptr<clientOutput> output = std::make_shared<clientOutput>();
  std::shared_ptr<netConn> conn;
  std::shared_ptr<browserStream> stream;  // the browser stream carrying it, if any
  // The credential the browser connection was opened with; empty over TCP.
  std::string browserTokenHash;
  // The character: set in advance for a browser connection, 0 for a TCP
  // connection until its login succeeds. Written on the chat task; the
  // connection task reads it only before its login.
  std::uint32_t id = 0;
  // The Team channel this client has been told it is in; 0 for none. Chat task only.
  std::uint32_t teamID = 0;
  // The public status page named in the login greeting.
  std::string statusURL;
  // The peer as "host:port" (the browser gateway sets the browser's own).
  std::string remoteAddress;
};

// Hands one or more complete frames to the connection's output queue in one
// append: a batch reaches the connection unbroken. The closed-connection
// error once the queue is closed, "client output queue full" past its limit.
error send(chatClient& client, std::span<const std::uint8_t> frames);

// Ends the connection without waiting: queued bytes are dropped.
void disconnect(chatClient& client);

}  // namespace qv
