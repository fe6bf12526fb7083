/*
 * Decides whether a connection falls under a kick and applies that test to the registered browser
 * streams inside one registry command.
 */
#include "world/player_kick.hpp"

#include "browser_stream/stream.hpp"
#include "browser_stream/stream_protocol.hpp"
#include "browser_stream/stream_registry.hpp"
#include "database/bans.hpp"
#include "world/browser_streams.hpp"
#include "world/state.hpp"

namespace qv {

bool kickMatches(const kickTarget& target, std::uint32_t character, const std::string& remoteAddress,
                 const browserStream* stream) {
  // A non-empty address takes precedence: the player id is then not looked at.
  if (target.ip.empty()) return character == target.player;
  if (stream) return stream->ip() == target.ip;
  return peerIP(remoteAddress) == target.ip;
}

error stopKickedStreams(server& srv, const kickTarget& target) {
  const auto registry = browserStreams(srv);
  if (!registry) return {};
  const bool ran = registry->submit([&target](browserStreamMap& streams) {
    for (const auto& [id, stream] : streams) {
      // The empty remote address is never consulted here, since a non-null stream supplies its
      // own.
      if (stream && kickMatches(target, stream->character, {}, stream.get())) stream->stop(streamEndedByAdministrator);
    }
  });
  return ran ? error{} : closedConnection();
}

}  // namespace qv
