#pragma once
// Default characters for the login server: when a client has no proven
// character to list, a new default explorer is made on the spot, stored like
// a new character of the browser creation (without a password), and listed.
#include "database/database_writer.hpp"
#include "database/users.hpp"
#include "stats/stats.hpp"
#include "task/reply.hpp"
#include "world/character_record.hpp"
#include "world/state.hpp"

#include <memory>
#include <optional>

namespace qv {

// A default explorer character: "Local Explorer %d" on playfield 950, ids 1
// to 4 standing 3 m apart (and so on, repeating).
character newPlayerCharacter(const statContent& t, std::uint32_t id);

// The write that creates a default player: a new player id, the default
// explorer for it (kept in `player`), its `characters` row with an empty
// password salt and hash, its `players` row, and the world's counter.
class syntheticPlayerWrite final : public databaseWrite {
 public:
  explicit syntheticPlayerWrite(const statContent& t) : tables(t) {}
  error persist(transaction& tx) override;

  const statContent& tables;
  character player;
};

// createSyntheticPlayer: the write through the database writer ("database
// writer is closed" without one), then the new character's userData. It runs
// as the world's account operation; until the world runtime runs, that is a
// direct call on the caller's task.
result<userData> createSyntheticPlayer(const databaseWriter& writer, const statContent& t);

// createSyntheticPlayer run as the world's account operation: stored, then
// placed in the live world (directly before the simulation runs; else handed
// to the world directory, waiting until the new character's zone has taken
// it). The closed-connection error once the world runtime has stopped.
result<userData> createSyntheticPlayer(server& s);

// The same creation handed to the writer without waiting for the commit: the
// reply carries the new character's userData once its write is durable (or
// the write's error). With `waitForRoom` false it never blocks and answers
// nullopt when the writer's queue is full (nothing queued); with true it
// waits for room in the queue, never for the commit.
std::optional<reply<result<userData>>> submitSyntheticPlayer(const databaseWriter& writer,
                                                             std::shared_ptr<const statContent> t, bool waitForRoom);

// Places a default character that submitSyntheticPlayer stored in the live
// world, as createSyntheticPlayer(server&) does after its store, but without
// waiting for the zone: the directory routes the character at once (a join
// then finds the route and waits for the arrival) and its zone takes it in
// its turn. Blocks only for the hand-over to the directory; the
// closed-connection error once the world has stopped.
error placeSyntheticPlayer(worldRuntime& world, const statContent& t, std::uint32_t id);

}  // namespace qv
