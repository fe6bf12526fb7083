#pragma once
// Who an administrator's kick reaches: a player by id, or every connection
// from one address (a ban of that address). The zones, the chat task and the
// stream registry each walk their own connections with the same test.
#include "task/error.hpp"

#include <cstdint>
#include <string>

namespace qv {

struct server;
class browserStream;

struct kickTarget {
  std::uint32_t player = 0;
  std::string ip;  // canonical form; empty: the kick is by id
};

// Whether a connection is targeted. By id: its character is the player. By
// address: the stream's recorded address (read under the stream's lock) when
// it has a stream, else the canonical form of its remote address "host:port".
bool kickMatches(const kickTarget& target, std::uint32_t character, const std::string& remoteAddress,
                 const browserStream* stream);

// Stops with 4003 every registered browser stream the kick targets, in one
// registry command; the closed-connection error once the registry has
// stopped. Nothing while no registry was ever made (there are no streams).
error stopKickedStreams(server& srv, const kickTarget& target);

}  // namespace qv
