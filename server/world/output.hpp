#pragma once
// Sending game packets to connected clients of a zone: one client (`send`,
// `sendEncoded`), every client of a playfield that sees the character a
// message concerns (`broadcast`). Zone task only.
#include "world/state.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qv {

// Translates a packet for the later client layout (for a client with
// `target` set) and hands it to sendEncoded. `now` is the wall time that a
// game time message carries. A packet that cannot be translated is refused
// with the translation's error, like a failed send.
error send(worldClient& client, std::span<const std::uint8_t> packet, wallTime now);

// Queues (or, before the writer started, writes) an already encoded packet
// with the client's id in bytes 12..15 of the copy; `packet` is never
// changed, so one packet may go to any number of clients.
error sendEncoded(worldClient& client, std::span<const std::uint8_t> packet);

// Drops what is queued for the client and ends its connection without
// waiting.
void disconnect(worldClient& client);

// How a broadcast translates for the later layout (targetPacket at the zone's
// wall time unless a test counts the calls).
using packetTranslation = std::function<result<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;

// Sends a game message (at least 32 bytes) to every ready client in `clients`
// whose character stands on `playfield`, except `excluded`'s. A message about
// a character reaches only the clients that see it; the removal of a player
// a client sees becomes that client's forgetPlayer packets. The message is
// translated once for all later-layout receivers. A receiver whose send fails
// loses `ready` and is disconnected; the others are unaffected.
void broadcast(server& zone, std::uint32_t playfield, std::uint32_t excluded, std::span<const std::uint8_t> packet);
void broadcast(server& zone, std::uint32_t playfield, std::uint32_t excluded, std::span<const std::uint8_t> packet,
               const packetTranslation& translate);

}  // namespace qv
