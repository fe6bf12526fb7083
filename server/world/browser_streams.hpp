#pragma once
// The server's browser stream registry: made on first use, stopped at
// shutdown only when it was ever made.
#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

struct server;
class browserStreamRegistry;

// The registry handle (`browserStreams` of the server); the first call makes
// it and starts its task. Safe from any task. Empty once the shutdown has
// passed without one being made.
std::shared_ptr<browserStreamRegistry> browserStreams(server& srv);

// Stops, with 4001, every stream whose character is one of `characters`, in
// one registry command. Nothing once the registry has stopped, and nothing
// at all while no registry was ever made (there are no streams then).
void replaceBrowserStreams(server& srv, const std::vector<std::uint32_t>& characters);

// The shutdown's stop of the registry: only when it was made.
void stopBrowserStreams(server& srv);

}  // namespace qv
