#pragma once
// Sending game packets to connected clients of a zone: one client (`send`,
// `sendEncoded`), every client of a playfield that sees the character a
// message concerns (`broadcast`), and the messages that make a client forget
// a player (`forgetPlayer`). Zone task only, but for `sendFromConnection`.
#include "protocol/packed_messages.hpp"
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

// Sends the packets in order, as one append to the client's queue: every
// packet translated first (the empty ones skipped), then all queued under one
// lock. A packet that cannot be translated ends the send with its error; the
// packets before it are sent.
error sendAll(worldClient& client, const std::vector<std::vector<std::uint8_t>>& packets, wallTime now);
error sendAll(worldClient& client, const packedMessages& packets, wallTime now);

// The same, waking the client's writer at once even while the thread defers
// its wakes: a joining player's first picture goes out while the zone tells
// the others of the arrival.
error sendAllNow(worldClient& client, const std::vector<std::vector<std::uint8_t>>& packets, wallTime now);
// A packed set is handed over to the output queue (consumed) when the client
// needs no translation.
error sendAllNow(worldClient& client, packedMessages&& packets, wallTime now);

// Queues (or, before the writer started, writes) an already encoded packet
// with the client's id in bytes 12..15 of the copy; `packet` is never
// changed, so one packet may go to any number of clients.
error sendEncoded(worldClient& client, std::span<const std::uint8_t> packet);

// `send` for the connection's own task (the ping answer, the logout reply):
// the relays its zone holds for the client are the zone task's alone, so
// they stay held and its next tick queues them, after this packet.
error sendFromConnection(worldClient& client, std::span<const std::uint8_t> packet, wallTime now);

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

// A movement relay: `broadcast`, except that while the zone holds relays
// (`holdRelays`, set by its loop while the 60 Hz tick runs) each receiver's
// stamped copy is kept on its client and queued with that client's other
// relays at the tick: one queue lock and one wake per viewer per tick instead
// of per movement in a crowd. Whatever else the zone sends a client queues
// its held relays first, so each client still gets the same bytes in the
// same order from its zone; a packet of the connection's own task
// (`sendFromConnection`) may pass relays held since the last tick.
void relayMovement(server& zone, std::uint32_t playfield, std::uint32_t excluded, std::span<const std::uint8_t> packet);
// Queues the relays held for every client of the zone (the 60 Hz tick); a
// client whose queue refuses them loses `ready` and is disconnected.
void releaseHeldRelays(server& zone);
// Queues the relays held for one client (before anything else is sent to it,
// and when it leaves its zone).
error releaseHeldRelays(worldClient& client);

// The packets in order (the empty ones skipped), as one broadcast after
// another would send them, but with one append per receiver for each run of
// packets about the same character or object: a join tells a crowd of its
// character in one queue operation per viewer instead of one per message. A
// removal still goes on its own.
void broadcastAll(server& zone, std::uint32_t playfield, std::uint32_t excluded,
                  std::span<const std::vector<std::uint8_t>> packets);
// The same for packed messages: a receiver's run of them is one copy.
void broadcastAll(server& zone, std::uint32_t playfield, std::uint32_t excluded, const packedMessages& packets);

// The messages that remove `player` from the client's view (the stop-attack
// messages of the characters attacking it that the client sees, the follow
// stops of the players and pets it sees following it, then the removal
// message), dropping the player from the client's seen players and absorbed
// bonuses.
std::vector<std::vector<std::uint8_t>> forgetPlayer(server& zone, worldClient& client, std::uint32_t player);

// Whether the zone's viewer index holds every client of the zone. Clients
// placed in the table by other means (a test's fixture) make the sends and
// the interest refresh look at everyone.
bool viewersComplete(const server& zone);

// The characters attacking, the players following and the pets following
// `player`, in the order the removal names them: found once when many clients
// forget the same player.
struct playerWatchers {
  std::vector<std::shared_ptr<character>> attackers;
  std::vector<std::shared_ptr<character>> followers;
  std::vector<std::shared_ptr<character>> pets;  // by id
};
playerWatchers watchersOf(const server& zone, std::uint32_t player);
// The same with the players following it already found, in the clients' order.
playerWatchers watchersOf(const server& zone, std::uint32_t player, std::vector<std::shared_ptr<character>> followers);
std::vector<std::vector<std::uint8_t>> forgetPlayer(server& zone, worldClient& client, std::uint32_t player,
                                                    const playerWatchers& watchers);

}  // namespace qv
