#pragma once
// Sending game packets to connected clients of a zone: one client (`send`,
// `sendEncoded`), every client of a playfield that sees the character a
// message concerns (`broadcast`), and the messages that make a client forget
// a player (`forgetPlayer`). Zone task only, but for `sendFromConnection`.
//
// A message for many clients of the zone's viewer index is appended once to
// the zone's fan-out batch (world/fanout.hpp) with the slots it goes to; each
// client's output queue gets one reference per batch and stretch of work,
// and its writer copies the messages on a network thread. A message sent to
// one client first queues that client's reference to what the batch holds
// for it, so each client still gets the same bytes in the same order.
#include "protocol/packed_messages.hpp"
#include "world/state.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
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
// (`holdRelays`, set by its loop while the 60 Hz tick runs) the reference to
// them is queued for each receiver at the tick, or with the next other
// message for it: one queue lock and one wake per viewer per tick instead of
// per movement in a crowd. A packet of the connection's own task
// (`sendFromConnection`) may pass relays held since the last tick.
void relayMovement(server& zone, std::uint32_t playfield, std::uint32_t excluded, std::span<const std::uint8_t> packet);
// Queues every client's reference to what the zone's batch holds for it (the
// 60 Hz tick) and starts a new batch; a client whose queue refuses loses
// `ready` and is disconnected.
void releaseHeldRelays(server& zone);
// Queues the client's reference to what its zone's batch holds for it
// (before anything else is sent to it, and when it leaves its zone).
error releaseHeldRelays(worldClient& client);
// Whether the zone's batch holds messages for the client not yet referenced.
bool holdsFor(const worldClient& client);
// Queues the client's reference now when the zone's batch holds anything
// for it but relays: before the zone answers the client's request, since its
// connection may send at once on the answer (the logout reply) and must not
// pass what the request sent. A refusal loses the client `ready` and
// disconnects it, as at the end of the scope.
void releaseDue(server& zone, worldClient& client);

// While one lives, the references for messages appended to the zone's batch
// wait for its end (the zone loop's command drain or tick): then each client
// with messages other than held relays gets one reference. Without one, each
// broadcast queues its references before it returns.
class fanoutScope {
 public:
  explicit fanoutScope(server& zone);
  ~fanoutScope();
  fanoutScope(const fanoutScope&) = delete;
  fanoutScope& operator=(const fanoutScope&) = delete;

 private:
  server& zone_;
};

// Appends one message to the zone's batch for the slots of `words` (or, when
// empty, `single`); `later`, when not empty, is its translation. A `held`
// message (a relay) does not make its receivers' references due before the
// tick. References are queued by the caller (`flushFanout`); a refused one is
// logged under `step` (a literal) of the receiver's first message. Before, the
// caller makes room (`fanoutRoom`) and counts the bytes each receiver takes
// (`zoneFanout::count`: the translation for a later-layout one, when there
// is one) in its own walk of the receivers: each reference's bytes count
// against its client's output limit when it is queued.
void appendFanout(server& zone, std::span<const std::uint8_t> plain, std::span<const std::uint8_t> later,
                  std::span<const std::uint64_t> words, std::uint32_t single, bool held,
                  std::string_view step = "World broadcast");
// Hands the zone's batch out (every client's reference) unless `messages`
// more fit in it, and starts one when there is none, so that the bytes
// counted for messages about to be appended stay with the batch they go
// into. False when no batch holds that many.
bool fanoutRoom(server& zone, std::size_t messages);
// Outside a fanoutScope, queues the references that are due; a client whose
// queue refuses loses `ready`, is disconnected and, when it was ready, is
// logged as "<step>: <error>" under the step of its first message in the
// batch (`step` when none was named).
void flushFanout(server& zone, std::string_view step = "World broadcast");

// Where the zone's tables hold the client and character of an attached
// viewer: looked up again only once a table added or removed entries.
const viewerDelivery& deliveryOf(server& zone, const worldClient& viewer);

// The packets in order (the empty ones skipped), as one broadcast after
// another would send them, but with one append per receiver for each run of
// packets about the same character or object: a join tells a crowd of its
// character in one queue operation per viewer instead of one per message. A
// removal still goes on its own.
void broadcastAll(server& zone, std::uint32_t playfield, std::uint32_t excluded,
                  std::span<const std::vector<std::uint8_t>> packets);
// The same for packed messages: a receiver's run of them is one copy.
void broadcastAll(server& zone, std::uint32_t playfield, std::uint32_t excluded, const packedMessages& packets);

// Whether the client sees `c`: an NPC in its NPC set, its own character or a
// player in its player set.
bool knows(const worldClient& client, const character& c);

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
