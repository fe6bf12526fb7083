/*
 * Ends the chat connections a kick targets: kickChat gathers the matching ids, and kickPlayer
 * takes each client out through chatLeave before disconnecting it.
 */
#include "chat/chat_kick.hpp"

#include "browser_stream/stream.hpp"
#include "browser_stream/stream_protocol.hpp"

#include <memory>
#include <vector>

namespace qv {

void kickPlayer(chatState& state, std::uint32_t player) {
  const auto found = state.clients.find(player);
  if (found == state.clients.end() || !found->second) return;
  const std::shared_ptr<chatClient> client = found->second;
  // The stop code is set before disconnect below, so the stream already carries it when the
  // connection ends.
  if (client->stream) setStreamStopCode(*client->stream, streamEndedByAdministrator);
  chatLeave leave(client);
  (void)leave.execute(state);
  disconnect(*client);
}

error kickChat::execute(chatState& state) {
  // Ids are gathered first because kickPlayer erases from state.clients, which would break a loop
  // still walking that map.
  std::vector<std::uint32_t> targeted;
  for (const auto& [id, client] : state.clients) {
    if (client && kickMatches(target, id, client->remoteAddress, client->stream.get())) targeted.push_back(id);
  }
  for (const std::uint32_t id : targeted) kickPlayer(state, id);
  return {};
}

}  // namespace qv
