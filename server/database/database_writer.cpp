#include "database/database_writer.hpp"

#include "task/text.hpp"

#include <exception>
#include <mutex>

namespace qv {

const error& databaseWriterClosed() {
  static const error e("database writer is closed");
  return e;
}

error commitDatabaseWrite(database& db, databaseWrite& write) {
  auto tx = db.begin();
  if (!tx) return tx.error();
  error err;
  try {
    err = write.persist(*tx);
  } catch (const std::exception& e) {
    // A library exception inside a write must not end the writer task.
    err = errorf("database write: {}", e.what());
  }
  if (err) {
    (void)tx->rollback();
    return err;
  }
  return tx->commit();
}

struct databaseWriter::state {
  explicit state(std::shared_ptr<database> d) : db(std::move(d)), requests(queueCapacity) {}
  ~state() { stopTask(); }

  void run() {
    for (;;) {
      auto req = requests.receive();
      if (!req) break;
      if (!req->write) {
        // The stop marker: everything queued before it has been answered; whatever
        // raced in behind it is refused.
        for (auto& late : requests.close()) late.done.set(late.write ? databaseWriterClosed() : error());
        req->done.set(error());
        break;
      }
      req->done.set(commitDatabaseWrite(*db, *req->write));
    }
    finished.close();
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
  mailbox<request> requests;
  signal finished;
  std::once_flag stopOnce;
  std::jthread task;
};

databaseWriter databaseWriter::start(std::shared_ptr<database> db) {
  databaseWriter w;
  w.s_ = std::make_shared<state>(std::move(db));
  state* s = w.s_.get();
  s->task = std::jthread([s] { s->run(); });
  return w;
}

error databaseWriter::commit(databaseWrite& write) const {
  // Borrowed: the reply is awaited below, so the task is done with it by then.
  return commit(std::shared_ptr<databaseWrite>(std::shared_ptr<void>(), &write));
}

error databaseWriter::commit(std::shared_ptr<databaseWrite> write) const {
  if (!s_) return databaseWriterClosed();
  request req{std::move(write), reply<error>()};
  reply<error> done = req.done;
  if (s_->requests.send(std::move(req))) return databaseWriterClosed();
  return done.get();
}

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

error checkCount(std::string_view table, const std::vector<std::string>& cols, std::size_t values) {
  if (cols.size() != values) return errorf("{}: {} columns but {} values", table, cols.size(), values);
  return {};
}

std::vector<sqlValue> withID(std::uint32_t id, std::span<const sqlValue> values) {
  std::vector<sqlValue> all;
  all.reserve(values.size() + 1);
  all.emplace_back(id);
  all.insert(all.end(), values.begin(), values.end());
  return all;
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
  const auto cols = splitColumns(columns);
  if (auto err = checkNames(table, cols)) return err;
  if (auto err = checkCount(table, cols, values.size())) return err;
  const std::string sql = fmt::format("INSERT INTO {} (id, {}) VALUES ({}) ON CONFLICT(id) DO NOTHING", table, columns,
                                      placeholders(values.size() + 1));
  auto n = tx.execValues(sql, withID(id, values));
  return n ? error() : n.error();
}

error updateRecord(transaction& tx, std::string_view table, std::uint32_t id, std::string_view columns,
                   std::span<const sqlValue> values) {
  const auto cols = splitColumns(columns);
  if (auto err = checkNames(table, cols)) return err;
  if (auto err = checkCount(table, cols, values.size())) return err;
  std::string set;
  for (const auto& c : cols) set += (set.empty() ? "" : ", ") + c + " = ?";
  const std::string sql = fmt::format("UPDATE {} SET {} WHERE id = ?", table, set);
  std::vector<sqlValue> all(values.begin(), values.end());
  all.emplace_back(id);
  auto n = tx.execValues(sql, all);
  if (!n) return n.error();
  if (*n != 1) return errorf("{} {} update affected {} rows", table, id, *n);
  return {};
}

error upsertRecord(transaction& tx, std::string_view table, std::uint32_t id, std::string_view columns,
                   std::span<const sqlValue> values) {
  const auto cols = splitColumns(columns);
  if (auto err = checkNames(table, cols)) return err;
  if (auto err = checkCount(table, cols, values.size())) return err;
  const std::string sql = fmt::format("INSERT INTO {} (id, {}) VALUES ({}) {}", table, columns,
                                      placeholders(values.size() + 1), upsertRecordSQL(table, columns));
  auto n = tx.execValues(sql, withID(id, values));
  if (!n) return n.error();
  if (*n != 1) return errorf("{} {} upsert affected {} rows", table, id, *n);
  return {};
}

error insertRow(transaction& tx, std::string_view table, std::string_view columns, std::span<const sqlValue> values) {
  const auto cols = splitColumns(columns);
  if (auto err = checkNames(table, cols)) return err;
  if (auto err = checkCount(table, cols, values.size())) return err;
  const std::string sql =
      fmt::format("INSERT INTO {} ({}) VALUES ({})", table, columns, placeholders(values.size()));
  auto n = tx.execValues(sql, values);
  if (!n) return n.error();
  if (*n != 1) return errorf("{} insert affected {} rows", table, *n);
  return {};
}

}  // namespace qv
