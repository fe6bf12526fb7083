#pragma once
// The server side of a resumable stream socket (`resumeBrowserStream`): the
// handshake, the registry step that finds or makes the stream, the attach,
// and the socket's sender and reader. The stream's state and its steps are
// browser_stream/; this is where they meet the socket and the pipe.
#include "browser/browser_game_conn.hpp"
#include "net/websocket.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qv {

struct server;

// What the endpoint admitted for one socket.
struct browserAdmission {
  std::uint32_t character = 0;
  std::string credential;
  bool chat = false;
  std::string remoteAddress;  // browserRemoteAddress of the request
  std::string statusURL;
};

// Serves one stream socket until it ends (`resumeBrowserStream`).
webSocketServe resumeBrowserStream(server& srv, std::shared_ptr<const browserGameServers> games,
                                   browserAdmission admission);

// Whether the character has a live connection of the kind (chat or world):
// asked of the chat task, or of the zone that owns the character (waking
// it). Blocks.
result<bool> browserSessionConnected(server& srv, std::uint32_t character, bool chat);

}  // namespace qv
