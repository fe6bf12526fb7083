#pragma once
// The replace pipeline: a loaded player replaced by an edited copy of itself
// (a zone crossing, the arrival hall, a terminal, a mission, the console).
// The copy takes over the live character's storage in place, is saved, moves
// to the zone that owns its playfield, and its client is sent back into the
// game through the reconnect redirect. An edit of the plain inventory of an
// idle player is pushed to its client instead. Zone task only.
#include "database/users.hpp"
#include "task/error.hpp"
#include "world/combat_outbox.hpp"
#include "world/item_store.hpp"
#include "world/state.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qv {

// What a rebuilt character was made from, so what it must take over from the
// live one: a whole stored record (the console's character editor) carries
// the vitals, the terminal and the implant timer itself; user data does not.
enum class rebuiltFrom { record, userData };

// The one list of what a character rebuilt in a live player's place keeps
// from it: what no stored record holds (the session's connected time, the
// browser token, the next position save, the presence with the value last
// stored of it, the saved snapshots) and, when rebuilt from user data, the
// vitals with the resurrection shock and the regeneration, the terminal and
// the implant timer.
void keepLiveState(const character& live, character& rebuilt, rebuiltFrom source);

// The steps of a replacement a caller may add to; all optional.
struct replacementSteps {
  // Adds to the write before it is made (a mission world's objective).
  std::function<error(itemStore&, const character& replacement)> stage = {};
  // Runs on the outbox of the replace, before the live player is replaced
  // (an open dialogue ended).
  std::function<void(combatOutbox&)> beforeReplace = {};
};

// The one way to put a replacement in a live player's place from outside its
// zone's normal flow: prepare (prepareUser), store the replacement with
// `store`'s item changes in one write, mark the saved snapshots as stored
// and apply (applyUser). Up to the write nothing changes on an error; the
// zone's next item id covers what the write stored.
error replaceLivePlayer(server& zone, character& live, character replacement, itemStore store,
                        const replacementSteps& steps = {});

// The two halves of replaceLivePlayer for a caller whose write takes in
// more than this player (a mission's retirement, one write for every zone
// of the mission): the replacement prepared and added to `store`, and after
// the write its saved snapshots marked as stored.
void stageReplacement(server& zone, const character& live, character& replacement, itemStore& store);
void markStored(const statContent& tables, character& replacement);

// Replaces the loaded player by the character the user data describes
// (keeping its inventory, vitals and saved snapshots), saves it and applies
// it. "unknown player" when the zone holds no such player; up to the save
// nothing changes on an error.
error updateUser(server& zone, const userData& user);

// Carries the live character's runtime state (geometry, skill locks, active
// nanos, team, missions, pets) into the replacement; unless the edit is a
// live inventory edit, returns reserved nano and clamps health and nano to
// the replacement's maxima.
void prepareUser(server& zone, const character& live, character& replacement);

// Pushes a live inventory edit, or replaces the live character, transfers it
// to the zone of its playfield and teleports its client. A failed transfer
// leaves the character at its old place (stored so) and ends its client's
// connection with the reason.
error applyUser(server& zone, character& live, character& replacement,
                const std::function<void(combatOutbox&)>& beforeReplace = {});

// Overwrites the live character with the replacement (combat and trade
// cancelled, team sides and chat presence updated) and detaches its client
// from the zone: the client to teleport when it was ready, else none.
std::shared_ptr<worldClient> replaceUser(server& zone, character& live, character& replacement, combatOutbox& outbox);

// The teleport message (0x43197D22) to the user's playfield and position,
// and the 28-byte reconnect redirect to the zone's world port on loopback.
std::array<std::vector<std::uint8_t>, 2> teleportPackets(const server& zone, const userData& user);

// After a failed transfer: the replaced character goes back to where it
// stood (`before`) and is stored there; its detached client, if any, is told
// why and its connection ends, rather than waiting for a redirect that never
// comes. The others on the playfield see it go.
void stayAfterFailedTransfer(server& zone, character& live, const playerPosition& before,
                             const std::shared_ptr<worldClient>& client, const error& why);

// Sends the client the teleport message, shows the old playfield the
// player's removal, admits one reconnect of the character from the client's
// address and sends the redirect. A failed send disconnects the client.
error teleportUser(server& zone, worldClient& client, std::uint32_t oldPlayfield, const userData& user);

}  // namespace qv
