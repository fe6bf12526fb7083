#pragma once
// The one writer task through which every change of the persistent world
// goes. Game code prepares a write as a value (a databaseWrite), submits it,
// and changes its memory only after the write has committed. Writes run
// strictly in arrival order; the task takes what is queued (up to a group)
// into one transaction, each write inside a savepoint of its own, so that a
// failing write rolls back alone, and answers every write of the group after
// the one durable commit.
#include "database/sql.hpp"
#include "task/error.hpp"
#include "task/mailbox.hpp"
#include "task/reply.hpp"
#include "task/signal.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv {

// Any deferred write. An error from persist rolls back everything the write
// did (and nothing of another write). persist must leave the transaction open
// and may run again after a rollback that was not its own doing (a neighbour
// in its group ended the transaction early), so it derives everything it
// stores inside the call.
class databaseWrite {
 public:
  virtual ~databaseWrite() = default;
  virtual error persist(transaction& tx) = 0;
};

// A write given as a function (small writes, tests).
class databaseWriteFn final : public databaseWrite {
 public:
  explicit databaseWriteFn(std::function<error(transaction&)> fn) : fn_(std::move(fn)) {}
  error persist(transaction& tx) override { return fn_(tx); }

 private:
  std::function<error(transaction&)> fn_;
};

// The error of a submit without a running writer: "database writer is closed".
const error& databaseWriterClosed();

// Runs one write in a transaction of its own: begin, persist, commit (or roll
// back on the write's error) and answers the outcome.
error commitDatabaseWrite(database& db, databaseWrite& write);

// The handle of the writer task. Copies share the task; a default-constructed
// handle has no writer, and every submit on it fails with
// databaseWriterClosed(). A handle stays safe to use after stop(): submits
// then fail the same way.
class databaseWriter {
 public:
  static constexpr std::size_t queueCapacity = 64;
  // The most writes committed together.
  static constexpr std::size_t groupLimit = 64;

  databaseWriter() = default;
  // Starts the writer task on `db` (newDatabaseWriter). `group` bounds the
  // writes per transaction (1: one transaction per write).
  static databaseWriter start(std::shared_ptr<database> db, std::size_t group = groupLimit);

  explicit operator bool() const { return s_ != nullptr; }

  // The blocking submit: waits for room in the queue, then for the outcome.
  // The write is only borrowed: the call returns after the task is done with it.
  error commit(databaseWrite& write) const;
  error commit(std::shared_ptr<databaseWrite> write) const;
  // The non-blocking submit: nullopt when the queue is full (nothing queued);
  // otherwise the reply that will carry the outcome. On a stopped writer the
  // reply is already answered with databaseWriterClosed().
  std::optional<reply<error>> trySubmit(std::shared_ptr<databaseWrite> write) const;
  // Queues the write, waiting only for room in the queue (never for the
  // commit), and answers the reply that will carry the outcome; coroutines
  // await it. On a stopped writer the reply is already answered.
  reply<error> submit(std::shared_ptr<databaseWrite> write) const;
  // Closes the queue and waits until the task has committed and answered
  // every request queued before the stop. Later submits fail. Idempotent.
  void stop() const;
  // Closed when the task has ended.
  signal done() const;

 private:
  struct request {
    std::shared_ptr<databaseWrite> write;  // null: the stop marker
    reply<error> done;
  };
  struct state;
  std::shared_ptr<state> s_;
};

// Several writes committed together: the first error stops the batch and
// rolls back all of it.
class databaseBatch final : public databaseWrite {
 public:
  databaseBatch() = default;
  explicit databaseBatch(std::vector<std::shared_ptr<databaseWrite>> writes) : writes(std::move(writes)) {}
  error persist(transaction& tx) override;

  std::vector<std::shared_ptr<databaseWrite>> writes;
};

// A one-row update of `columns` ("a, b, c") of the row `id` of `table`.
class recordUpdate final : public databaseWrite {
 public:
  recordUpdate(std::string table, std::string columns, std::uint32_t id, std::vector<sqlValue> fields)
      : table(std::move(table)), columns(std::move(columns)), id(id), fields(std::move(fields)) {}
  error persist(transaction& tx) override;

  std::string table;
  std::string columns;
  std::uint32_t id;
  std::vector<sqlValue> fields;
};

// Deletes one characters row; everything hanging on it goes through the
// schema's cascades. A missing row fails with noRows().
class characterRemovalWrite final : public databaseWrite {
 public:
  explicit characterRemovalWrite(std::uint32_t id) : id(id) {}
  error persist(transaction& tx) override;

  std::uint32_t id;
};

// Generic one-row statements run inside a caller's transaction. `columns` is
// names separated by exactly ", "; values bind in column order. Table and
// column names come from the program and must be plain identifiers.
//
// INSERT ... ON CONFLICT(id) DO NOTHING.
error insertRecord(transaction& tx, std::string_view table, std::uint32_t id, std::string_view columns,
                   std::span<const sqlValue> values);
// UPDATE ... WHERE id = ?; fails "%s %d update affected %d rows" unless one row changed.
error updateRecord(transaction& tx, std::string_view table, std::uint32_t id, std::string_view columns,
                   std::span<const sqlValue> values);
// INSERT ... ON CONFLICT(id) DO UPDATE; fails "%s %d upsert affected %d rows" unless one row changed.
error upsertRecord(transaction& tx, std::string_view table, std::uint32_t id, std::string_view columns,
                   std::span<const sqlValue> values);
// The "ON CONFLICT(id) DO UPDATE SET a = excluded.a, ..." part of the upsert.
std::string upsertRecordSQL(std::string_view table, std::string_view columns);
// One row without an id column: fails "%s insert affected %d rows" unless one row was inserted.
error insertRow(transaction& tx, std::string_view table, std::string_view columns, std::span<const sqlValue> values);

// Splits "a, b, c" into its names.
std::vector<std::string> splitColumns(std::string_view columns);

}  // namespace qv
