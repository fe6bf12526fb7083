/*
 * Works in two passes over one zone: shared pointers to the matching clients are gathered first,
 * then each of these clients leaves the world and is disconnected.
 */
#include "session/player_kick.hpp"

#include "browser_stream/stream.hpp"
#include "browser_stream/stream_protocol.hpp"
#include "session/world_session.hpp"
#include "world/output.hpp"
#include "world/state.hpp"

#include <memory>
#include <vector>

namespace qv {

error playerKick::execute(server& zone) {
  // The leave shrinks the client table: the targets are collected first.
  std::vector<std::shared_ptr<worldClient>> targeted;
  for (const auto& [id, client] : zone.clients) {
    if (client && kickMatches(target, id, client->remoteAddress, client->stream.get())) targeted.push_back(client);
  }
  for (const auto& client : targeted) {
    // Set ahead of the disconnect, while the stream can still carry the reason.
    if (client->stream) setStreamStopCode(*client->stream, streamEndedByAdministrator);
    leaveWorldClient(zone, client);
    disconnect(*client);
  }
  return {};
}

}  // namespace qv
