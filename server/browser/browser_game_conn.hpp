#pragma once
// The game connection of a browser as the world and chat servers see it
// (`browserGameConn`): the socket's byte stream (tunnel) or the game end of
// a stream's pipe, answering the browser's own address as its remote address
// and carrying what the gateway proved about the browser, which the servers'
// preparation copies into their client record.
#include "net/conn.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace qv {

struct server;
class browserStream;

// What the gateway admitted.
struct browserGameIdentity {
  std::uint32_t character = 0;
  std::string credential;  // the browser token hash
  std::string statusURL;   // for the chat greeting
  std::shared_ptr<browserStream> stream;
};

// Every operation passes to `inner` except the remote address, which is
// `peer` ("host:port", an IPv6 host in brackets; port 0 behind a proxy).
std::shared_ptr<netConn> browserGameConn(std::shared_ptr<netConn> inner, std::string peer,
                                         browserGameIdentity identity);
// The identity a browser game connection carries; nullptr for any other.
const browserGameIdentity* browserGameIdentityOf(const netConn& conn);

// The world and chat servers for browser game connections
// (`serveWorldClient`, `serveChatClient` with the identity filled in), made
// once per server.
struct browserGameServers {
  connHandler world;
  connHandler chat;
};
std::shared_ptr<const browserGameServers> makeBrowserGameServers(server& srv);

}  // namespace qv
