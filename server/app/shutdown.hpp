#pragma once
// The order of the stop, owned by the composition root because it names
// services of every layer: nothing may stop before everything that sends to it.
#include "task/error.hpp"

#include <functional>

namespace qv {

struct server;
struct worldDatabase;

// The stops of services that sit between the world and the database: each
// subsystem fills in its own once it exists; an empty one is skipped.
struct serviceStops {
  std::function<void()> browserStreamRegistry;
  std::function<void()> chatRuntime;
  std::function<void()> teamDirectory;
  std::function<error()> sceneGeometry;
  // The close of the database with its writers; empty: `closeDatabase`.
  // Tests put a failing close here.
  std::function<error(worldDatabase&)> closeDatabase;
};

// 1. the service registry (every listener, connection and request has left);
// 2. the world runtime; 3. the browser stream registry, the chat runtime and
// the directory of teams; 4. the database with its writers (queued writes
// committed); 5. the scene geometry. Every step runs whatever the others
// reported; the answer joins their errors in that order.
error shutdown(server& srv, worldDatabase& db, const serviceStops& stops = {});

}  // namespace qv
