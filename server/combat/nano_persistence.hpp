#pragma once
// Running nano effects brought back from the world database, and the nano
// reservation of an interrupted cast returned to its pool.
#include "database/database_writer.hpp"
#include "world/state.hpp"
#include "task/error.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

struct gameContent;

// What the restore needs to know of a stored effect's program.
struct storedNanoKind {
  std::optional<std::uint32_t> periodicHostileTicks;  // the periodic damage function's TickCount
  std::optional<std::uint32_t> periodicHealingTicks;  // the periodic heal function's TickCount
  bool healthPayment = false;                         // the health-payment effect (whose function counts as a heal)
  bool plain = false;  // runs without ticks (buffs, debuffs, control, the fixed programs)
};

// The kind of `program` as its record's shape says: the fixed programs
// and the shapes the recognisers know.
storedNanoKind classifyStoredNano(const gameContent& content, const statContent& tables, std::uint32_t program);

// Reads the stored active nanos that `condition` selects (one of the filters
// of database/world_reads, never outside input) in character and program order and
// attaches them to the loaded characters: an NPC's effect runs from now, a
// player's stays paused until it joins a zone. The first row that cannot be
// rebuilt fails the restore; the effects attached before it stay.
error restoreActiveNanos(server& s, std::string_view condition);

// The restore for the stored NPCs of the zone's playfield.
error restoreNPCNanos(server& s);

// Stores the caster's nano and reservation; exactly one row must change, else "caster %d balance update affected %d
// rows".
class nanoBalanceWrite final : public databaseWrite {
 public:
  nanoBalanceWrite(std::uint32_t p, std::uint32_t n, std::uint32_t r) : player(p), nano(n), reserved(r) {}
  error persist(transaction& tx) override;
  std::uint32_t player = 0;
  std::uint32_t nano = 0;
  std::uint32_t reserved = 0;
};

// The refund of a stored reservation: in, the nano in memory and the maximum;
// out, `available` holds the nano after the refund.
class nanoRefundWrite final : public databaseWrite {
 public:
  nanoRefundWrite(std::uint32_t p, std::uint32_t a, std::uint32_t m) : player(p), available(a), maximum(m) {}
  error persist(transaction& tx) override;
  std::uint32_t player = 0;
  std::uint32_t available = 0;
  std::uint32_t maximum = 0;
};

// Returns the stored reservation to the character's pool (at most its
// maximum nano) through the database writer, then in memory: nano and the
// saved nano take the result, both reservations become 0. A failed write
// changes nothing.
error refundNanoReservation(server& s, character& c);

}  // namespace qv
