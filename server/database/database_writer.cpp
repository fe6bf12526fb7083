#include "database/database_writer.hpp"

#include "task/text.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <tuple>
#include <mutex>

namespace qv {

const error& databaseWriterClosed() {
  static const error e("database writer is closed");
  return e;
}

namespace {

error runPersist(databaseWrite& write, transaction& tx) {
  try {
    return write.persist(tx);
  } catch (const std::exception& e) {
    // A library exception inside a write must not end the writer task.
    return errorf("database write: {}", e.what());
  }
}

}  // namespace

error commitDatabaseWrite(database& db, databaseWrite& write) {
  auto tx = db.begin();
  if (!tx) return tx.error();
  error err = runPersist(write, *tx);
  if (err) {
    (void)tx->rollback();
    return err;
  }
  return tx->commit();
}

struct databaseWriter::state {
  state(std::shared_ptr<database> d, std::size_t group)
      : db(std::move(d)), group(std::max<std::size_t>(group, 1)), requests(queueCapacity) {}
  ~state() { stopTask(); }

  void run() {
    std::vector<request> batch;
    for (;;) {
      auto req = requests.receive();
      if (!req) break;
      // What is queued behind the first joins its group, up to the stop marker.
      std::optional<request> marker;
      if (req->write) batch.push_back(std::move(*req));
      else marker = std::move(*req);
      while (!marker && batch.size() < group) {
        auto more = requests.tryReceive();
        if (!more) break;
        if (more->write) batch.push_back(std::move(*more));
        else marker = std::move(*more);
      }
      commitGroup(batch);
      batch.clear();
      if (marker) {
        // The stop marker: everything queued before it has been answered; whatever
        // raced in behind it is refused.
        for (auto& late : requests.close()) late.done.set(late.write ? databaseWriterClosed() : error());
        marker->done.set(error());
        break;
      }
    }
    finished.close();
  }

  // Commits the group in one transaction, each write inside a savepoint, and
  // answers each write after the commit: its own error, or the commit's outcome.
  void commitGroup(std::vector<request>& batch) {
    if (batch.empty()) return;
    if (batch.size() == 1) {
      batch[0].done.set(commitDatabaseWrite(*db, *batch[0].write));
      return;
    }
    std::vector<std::optional<error>> outcome(batch.size());
    bool broken = false;
    {
      auto tx = db->begin();
      if (!tx) {
        broken = true;
      } else {
        for (std::size_t i = 0; i < batch.size() && !broken; ++i) {
          if (tx->savepoint()) {
            broken = true;
            break;
          }
          error err = runPersist(*batch[i].write, *tx);
          if (!tx->active()) {
            // The write's failure ended the whole transaction (or it ended it
            // itself): it has its answer, its neighbours run again alone.
            outcome[i] = err ? err : errorf("database write ended its transaction");
            broken = true;
          } else if (err) {
            outcome[i] = err;
            if (tx->rollbackToSavepoint()) broken = true;
          } else if (tx->releaseSavepoint()) {
            broken = true;
          }
        }
        if (!broken) {
          const error committed = tx->commit();
          for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done.set(outcome[i] ? *outcome[i] : committed);
          return;
        }
        (void)tx->rollback();
      }
    }
    // Nothing of the group was committed: every write without an answer of its
    // own runs again in a transaction of its own.
    for (std::size_t i = 0; i < batch.size(); ++i)
      batch[i].done.set(outcome[i] ? *outcome[i] : commitDatabaseWrite(*db, *batch[i].write));
  }

  void stopTask() {
    std::call_once(stopOnce, [&] {
      if (task.joinable()) {
        // The marker queues behind every request already sent; the task ends on it.
        (void)requests.send(request{nullptr, reply<error>()});
        task.join();
      }
      requests.close();
    });
  }

  std::shared_ptr<database> db;
  std::size_t group;
  mailbox<request> requests;
  signal finished;
  std::once_flag stopOnce;
  std::jthread task;
};

databaseWriter databaseWriter::start(std::shared_ptr<database> db, std::size_t group) {
  databaseWriter w;
  w.s_ = std::make_shared<state>(std::move(db), group);
  state* s = w.s_.get();
  s->task = std::jthread([s] { s->run(); });
  return w;
}

error databaseWriter::commit(databaseWrite& write) const {
  // Borrowed: the reply is awaited below, so the task is done with it by then.
  return commit(std::shared_ptr<databaseWrite>(std::shared_ptr<void>(), &write));
}

error databaseWriter::commit(std::shared_ptr<databaseWrite> write) const { return submit(std::move(write)).get(); }

std::optional<reply<error>> databaseWriter::trySubmit(std::shared_ptr<databaseWrite> write) const {
  reply<error> done;
  if (!s_) {
    done.set(databaseWriterClosed());
    return done;
  }
  request req{std::move(write), done};
  if (s_->requests.trySend(req)) return done;
  if (s_->requests.closed()) {
    done.set(databaseWriterClosed());
    return done;
  }
  return std::nullopt;
}

reply<error> databaseWriter::submit(std::shared_ptr<databaseWrite> write) const {
  reply<error> done;
  if (!s_ || s_->requests.send(request{std::move(write), done})) done.set(databaseWriterClosed());
  return done;
}

void databaseWriter::stop() const {
  if (s_) s_->stopTask();
}

signal databaseWriter::done() const {
  if (!s_) {
    signal s;
    s.close();
    return s;
  }
  return s_->finished;
}

// ---- writes ----

error databaseBatch::persist(transaction& tx) {
  for (auto& w : writes)
    if (auto err = w->persist(tx)) return err;
  return {};
}

error recordUpdate::persist(transaction& tx) { return updateRecord(tx, table, id, columns, fields); }

error characterRemovalWrite::persist(transaction& tx) {
  auto deleted = tx.queryValue<std::int64_t>("DELETE FROM characters WHERE id = ? RETURNING id", id);
  if (!deleted) return deleted.error();
  if (!*deleted) return noRows();
  return {};
}

// ---- generic statements ----

std::vector<std::string> splitColumns(std::string_view columns) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = columns.find(", ", start);
    out.emplace_back(columns.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return out;
}

namespace {

// Table and column names are the program's own; anything else is a bug that
// must not reach the SQL text.
error checkNames(std::string_view table, const std::vector<std::string>& cols) {
  if (!plainIdentifier(table)) return errorf("invalid table name {}", quote(table));
  for (const auto& c : cols)
    if (!plainIdentifier(c)) return errorf("invalid column name {} for {}", quote(c), table);
  return {};
}

enum class statementKind { insert, update, upsert, row };

// One generic statement's shape: its names checked and its text formed once,
// then looked up by (kind, table, columns) for every row of that shape.
struct statementShape {
  error invalid;  // the names' error, answered for every use of the shape
  std::size_t columns = 0;
  std::string sql;
};

statementShape formShape(statementKind kind, std::string_view table, std::string_view columns) {
  statementShape shape;
  const auto cols = splitColumns(columns);
  shape.columns = cols.size();
  if ((shape.invalid = checkNames(table, cols))) return shape;
  switch (kind) {
    case statementKind::insert:
      shape.sql = fmt::format("INSERT INTO {} (id, {}) VALUES ({}) ON CONFLICT(id) DO NOTHING", table, columns,
                              placeholders(cols.size() + 1));
      break;
    case statementKind::update: {
      std::string set;
      for (const auto& c : cols) set += (set.empty() ? "" : ", ") + c + " = ?";
      shape.sql = fmt::format("UPDATE {} SET {} WHERE id = ?", table, set);
      break;
    }
    case statementKind::upsert:
      shape.sql = fmt::format("INSERT INTO {} (id, {}) VALUES ({}) {}", table, columns, placeholders(cols.size() + 1),
                              upsertRecordSQL(table, columns));
      break;
    case statementKind::row:
      shape.sql = fmt::format("INSERT INTO {} ({}) VALUES ({})", table, columns, placeholders(cols.size()));
      break;
  }
  return shape;
}

// The shapes seen so far. Names come from the program, so there are few.
const statementShape& shapeOf(statementKind kind, std::string_view table, std::string_view columns) {
  using key = std::tuple<statementKind, std::string, std::string>;
  static std::mutex mu;
  static std::map<key, std::unique_ptr<const statementShape>, std::less<>> shapes;
  std::lock_guard lock(mu);
  const auto found = shapes.find(std::tuple<statementKind, std::string_view, std::string_view>(kind, table, columns));
  if (found != shapes.end()) return *found->second;
  auto made = std::make_unique<const statementShape>(formShape(kind, table, columns));
  return *shapes.emplace(key(kind, table, columns), std::move(made)).first->second;
}

// Runs the shape's statement with the id bound first (insert, upsert), last
// (update) or not at all (a row without id), and answers the rows changed.
result<std::int64_t> runShape(transaction& tx, statementKind kind, std::string_view table, std::string_view columns,
                              std::optional<std::uint32_t> id, std::span<const sqlValue> values) {
  const statementShape& shape = shapeOf(kind, table, columns);
  if (shape.invalid) return fail(shape.invalid);
  if (shape.columns != values.size())
    return fail(errorf("{}: {} columns but {} values", table, shape.columns, values.size()));
  auto st = tx.prepare(shape.sql);
  if (!st) return fail(st.error());
  int at = 1;
  const bool idFirst = id && kind != statementKind::update;
  if (idFirst)
    if (error err = st->bindInt(at++, *id)) return fail(err);
  for (const sqlValue& v : values)
    if (error err = st->bind(at++, v)) return fail(err);
  if (id && !idFirst)
    if (error err = st->bindInt(at, *id)) return fail(err);
  if (error err = st->run()) return fail(err);
  return st->changes();
}

}  // namespace

std::string upsertRecordSQL(std::string_view, std::string_view columns) {
  std::string sql = "ON CONFLICT(id) DO UPDATE SET ";
  bool first = true;
  for (const auto& c : splitColumns(columns)) {
    if (!first) sql += ", ";
    first = false;
    sql += c + " = excluded." + c;
  }
  return sql;
}

error insertRecord(transaction& tx, std::string_view table, std::uint32_t id, std::string_view columns,
                   std::span<const sqlValue> values) {
  auto n = runShape(tx, statementKind::insert, table, columns, id, values);
  return n ? error() : n.error();
}

error updateRecord(transaction& tx, std::string_view table, std::uint32_t id, std::string_view columns,
                   std::span<const sqlValue> values) {
  auto n = runShape(tx, statementKind::update, table, columns, id, values);
  if (!n) return n.error();
  if (*n != 1) return errorf("{} {} update affected {} rows", table, id, *n);
  return {};
}

error upsertRecord(transaction& tx, std::string_view table, std::uint32_t id, std::string_view columns,
                   std::span<const sqlValue> values) {
  auto n = runShape(tx, statementKind::upsert, table, columns, id, values);
  if (!n) return n.error();
  if (*n != 1) return errorf("{} {} upsert affected {} rows", table, id, *n);
  return {};
}

error insertRow(transaction& tx, std::string_view table, std::string_view columns, std::span<const sqlValue> values) {
  auto n = runShape(tx, statementKind::row, table, columns, std::nullopt, values);
  if (!n) return n.error();
  if (*n != 1) return errorf("{} insert affected {} rows", table, *n);
  return {};
}

}  // namespace qv
