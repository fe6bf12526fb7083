#pragma once
// The world port: one reading task per game client that joins its character
// through a world session, relays vicinity lines, unpacks and adapts game
// messages and hands them to the zone that holds the character, answers
// pings and runs the logout countdown. Everything else the client receives
// comes from the zones through the connection's output queue.
#include "net/conn.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace qv {

struct server;
struct worldClient;

// How long after a logout request (character action 120) the connection
// ends unless the logout is called off.
inline constexpr std::chrono::seconds logoutDelay{30};

// The world port's connection handler (`serveWorldConnection` of the server):
// each connection gets a new client and is served until it ends. The logout
// countdowns of all its connections run on the server's clock.
connHandler worldPortHandler(server& srv);

// The same loop for clients that another front makes (`serveWorldClient`):
// `prepare` fills in each new client (a browser stream, its proven character
// id and credential) before it is served. A client with a stream needs no
// login admission.
connHandler worldClientHandler(server& srv, std::function<void(const std::shared_ptr<worldClient>&)> prepare);

}  // namespace qv
