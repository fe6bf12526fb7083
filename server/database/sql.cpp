/*
 * Wraps SQLite in handles that keep prepared statements, control who may use a connection and turn
 * result codes into errors. A database owns one writing connection, lent to a single session at a
 * time under mu_, and a pool of reading connections opened on demand up to a limit. A session
 * prepares statements through its connection's cache, and a statement gives its cached entry back
 * when released. begin turns a writing session into a transaction, which rolls back unless it was
 * committed. close waits for sessions to end and needs their statements released first.
 */
#include "database/sql.hpp"

#include "database/zone_reads.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace qv {

namespace detail {

// A statement kept prepared for its connection; `inUse` while a statement
// object has it (it goes back from that object's destructor, on any thread).
struct cachedStatement {
  // Owned by the cache, not by the statement object that borrows it; finalizeAll is what frees it.
  sqlite3_stmt* stmt = nullptr;
  std::atomic<bool> inUse{false};
};

// One SQLite connection with its statement cache. The cache is used only by
// whoever holds the connection; entries are never removed while it is open.
struct connection {
  // Distinct statement texts kept per connection; the program has far fewer,
  // texts beyond this are prepared each time.
  static constexpr std::size_t cacheLimit = 512;

  sqlite3* db = nullptr;
  std::map<std::string, std::unique_ptr<cachedStatement>, std::less<>> cache;
  // Transaction control run for every grouped write (BEGIN, COMMIT, the
  // savepoint's three statements), kept prepared apart from the counted cache.
  std::map<const char*, sqlite3_stmt*> control;

  // Sees only cached statements. One prepared outside the cache is left for sqlite3_close to find,
  // which refuses while a statement is unfinalized.
  bool statementsInUse() const {
    for (const auto& [sql, c] : cache)
      if (c->inUse.load(std::memory_order_acquire)) return true;
    return false;
  }
  void finalizeAll() {
    for (auto& [sql, c] : cache) sqlite3_finalize(c->stmt);
    cache.clear();
    for (auto& [sql, st] : control) sqlite3_finalize(st);
    control.clear();
  }
  // Runs one transaction-control statement (a literal) from its kept form.
  int runControl(const char* sql) {
    // The map is keyed by the pointer, not the text, so callers pass literals, whose address stays
    // valid as long as the program runs.
    sqlite3_stmt*& st = control[sql];
    if (!st) {
      const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
      if (rc != SQLITE_OK) {
        control.erase(sql);
        return rc;
      }
    }
    // The step's code tells the outcome. Resetting after a failure repeats the same error on the
    // connection, so callers can still read its message.
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  ~connection() {
    // Statements go first: sqlite3_close_v2 would otherwise keep the connection alive until the
    // last one is finalized.
    finalizeAll();
    if (db) sqlite3_close_v2(db);
  }
};

// The connection's mutex is recursive, so the holding thread can go on calling SQLite while calls
// on the same connection from other threads wait.
connectionHold::connectionHold(sqlite3* db) : mu_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mu_); }

connectionHold::~connectionHold() { sqlite3_mutex_leave(mu_); }

}  // namespace detail

const error& noRows() {
  static const error e("no rows in result set");
  return e;
}

const error& constraintFailed() {
  static const error e("constraint failed");
  return e;
}

const error& uniqueConstraintFailed() {
  static const error e = error::wrapping("UNIQUE constraint failed", constraintFailed());
  return e;
}

const error& databaseClosed() {
  static const error e("database is closed");
  return e;
}

namespace {

// SQLite's message for `rc` on `db`; constraint failures keep constraintFailed() as their cause.
error sqliteError(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The low byte of an extended code is its primary code: 2067 (UNIQUE) and 1555 (PRIMARY KEY)
  // both give 19, SQLITE_CONSTRAINT. UNIQUE is therefore tested first, and a primary key clash
  // reports only the general failure. This relies on openConnection turning extended codes on.
  if (rc == SQLITE_CONSTRAINT_UNIQUE) return error::wrapping(std::move(msg), uniqueConstraintFailed());
  if ((rc & 0xff) == SQLITE_CONSTRAINT) return error::wrapping(std::move(msg), constraintFailed());
  return error(std::move(msg));
}

void count(std::atomic<std::uint64_t>* queries) {
  if (queries) queries->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// ---- statement ----

statement::statement(statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      queries_(o.queries_),
      cached_(std::exchange(o.cached_, nullptr)),
      counted_(o.counted_) {}

statement& statement::operator=(statement&& o) noexcept {
  if (this != &o) {
    // What this object held must go back first, or a cached entry would stay marked in use and
    // never be lent again.
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    queries_ = o.queries_;
    cached_ = std::exchange(o.cached_, nullptr);
    counted_ = o.counted_;
  }
  return *this;
}

statement::~statement() { release(); }

void statement::release() {
  if (!stmt_) return;
  if (cached_) {
    // Reset ends the statement's read of the database; cleared bindings keep
    // the next user from running with values it did not bind.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    // Cleared last: from here the entry can be taken again, and the acquire in prepare makes the
    // reset and the cleared bindings visible to the taker.
    cached_->inUse.store(false, std::memory_order_release);
    cached_ = nullptr;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

error statement::sqliteFail(int rc) const { return sqliteError(sqlite3_db_handle(stmt_), rc); }

error statement::bindNull(int index) {
  const int rc = sqlite3_bind_null(stmt_, index);
  return rc == SQLITE_OK ? error() : sqliteFail(rc);
}

error statement::bindInt(int index, std::int64_t v) {
  const int rc = sqlite3_bind_int64(stmt_, index, v);
  return rc == SQLITE_OK ? error() : sqliteFail(rc);
}

error statement::bindReal(int index, double v) {
  const int rc = sqlite3_bind_double(stmt_, index, v);
  return rc == SQLITE_OK ? error() : sqliteFail(rc);
}

error statement::bindText(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go as soon as this
  // returns.
  const int rc = sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return rc == SQLITE_OK ? error() : sqliteFail(rc);
}

error statement::bindBlob(int index, std::span<const std::uint8_t> v) {
  // An empty blob is still a blob (X''), not NULL.
  static const std::uint8_t none = 0;
  // A null pointer would bind NULL whatever the length, so an empty span passes the address of a
  // byte that is never read.
  const int rc = sqlite3_bind_blob64(stmt_, index, v.empty() ? &none : v.data(), v.size(), SQLITE_TRANSIENT);
  return rc == SQLITE_OK ? error() : sqliteFail(rc);
}

error statement::bind(int index, const sqlValue& v) {
  return std::visit(
      [&](const auto& x) -> error {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::nullptr_t>) return bindNull(index);
        else if constexpr (std::is_same_v<X, std::int64_t>) return bindInt(index, x);
        else if constexpr (std::is_same_v<X, double>) return bindReal(index, x);
        else if constexpr (std::is_same_v<X, std::string>) return bindText(index, x);
        else return bindBlob(index, std::span<const std::uint8_t>(x.data(), x.size()));
      },
      v.get());
}

int statement::parameterCount() const { return sqlite3_bind_parameter_count(stmt_); }

result<bool> statement::step() {
  if (!stmt_) return fail(errorf("step of an empty statement"));
  // One execution counts once however many rows it gives: three rows take four steps and add 1.
  // reset() makes the next execution count again.
  if (!counted_) {
    count(queries_);
    counted_ = true;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement's error; reset so that the connection can go on.
  error err = sqliteFail(rc);
  sqlite3_reset(stmt_);
  return fail(err);
}

error statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return r.error();
    if (!*r) return {};
  }
}

error statement::reset() {
  counted_ = false;
  // sqlite3_reset repeats the error of a failed last step, but step() has already reset after a
  // failure, so that error is not reported twice. Bindings survive a reset; clearBindings drops
  // them.
  const int rc = sqlite3_reset(stmt_);
  return rc == SQLITE_OK ? error() : sqliteFail(rc);
}

error statement::clearBindings() {
  const int rc = sqlite3_clear_bindings(stmt_);
  return rc == SQLITE_OK ? error() : sqliteFail(rc);
}

int statement::columnCount() const { return sqlite3_column_count(stmt_); }

std::string statement::columnName(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

static_assert(SQLITE_NULL == 5, "typedColumn names the NULL storage class by its number");

// The value belongs to the statement and is good only until the next step, reset or finalize.
// SQLite hands it out unprotected, so no other thread may use the connection while it is read,
// which a connectionHold ensures.
sqlite3_value* statement::columnValue(int i) const { return sqlite3_column_value(stmt_, i); }

int statement::valueType(sqlite3_value* v) { return sqlite3_value_type(v); }

std::int64_t statement::valueInt64(sqlite3_value* v) { return sqlite3_value_int64(v); }

double statement::valueReal(sqlite3_value* v) { return sqlite3_value_double(v); }

std::string statement::valueText(sqlite3_value* v) {
  // The text call comes first because it may convert the value, for example from a number; the
  // byte count then belongs to the converted form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  const int n = sqlite3_value_bytes(v);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

blob statement::valueBytes(sqlite3_value* v) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
  const int n = sqlite3_value_bytes(v);
  return p ? blob(p, p + n) : blob();
}

// Ask before reading the column as another type: after a conversion SQLite no longer defines what
// the type call answers.
bool statement::isNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

// SQLite converts what is stored: NULL reads as 0 and the text 12ab as 12, with no error.
std::int64_t statement::int64(int i) const { return sqlite3_column_int64(stmt_, i); }

double statement::real(int i) const { return sqlite3_column_double(stmt_, i); }

std::string statement::text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

blob statement::bytes(int i) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
  const int n = sqlite3_column_bytes(stmt_, i);
  return p ? blob(p, p + n) : blob();
}

// Chooses by the stored type, so nothing is converted and NULL stays apart from 0 and from empty
// text.
sqlValue statement::value(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return sqlValue(int64(i));
    case SQLITE_FLOAT:
      return sqlValue(real(i));
    case SQLITE_TEXT:
      return sqlValue(text(i));
    case SQLITE_BLOB:
      return sqlValue(bytes(i));
    default:
      return sqlValue();
  }
}

error statement::columnError(int i, std::string_view what) const {
  return errorf("column {} ({}) {}", i, columnName(i), what);
}

// The count belongs to the connection and is that of its last finished INSERT, UPDATE or DELETE. A
// SELECT leaves the earlier number standing, so read it right after the write.
std::int64_t statement::changes() const { return sqlite3_changes64(sqlite3_db_handle(stmt_)); }

std::string statement::sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s ? s : "";
}

// ---- session ----

session::session(std::shared_ptr<database> db, detail::connection* conn, std::unique_lock<std::mutex> lock)
    : db_(std::move(db)), conn_(conn), lock_(std::move(lock)) {}

session::session(std::shared_ptr<database> db, detail::connection* conn)
    : db_(std::move(db)), conn_(conn), reading_(true) {}

session::session(session&& o) noexcept
    : db_(std::move(o.db_)), conn_(std::exchange(o.conn_, nullptr)), lock_(std::move(o.lock_)), reading_(o.reading_) {}

// The body runs before lock_ is destroyed, so release() clears the holder while mu_ is still
// locked and cannot wipe the next holder's id. A moved-from session has no connection and gives
// nothing back.
session::~session() {
  if (!conn_) return;
  if (reading_) db_->releaseReader(conn_);
  else if (lock_.owns_lock()) db_->release();
}

sqlite3* session::raw() const { return conn_->db; }

error session::exec(std::string_view sql) {
  sqlite3* db = raw();
  count(db_->queries_);
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  // Each prepare compiles one statement and sets tail to the rest. When a later one fails, the
  // earlier ones have taken effect unless a surrounding transaction undoes them. The whole text
  // counts as one query.
  while (p < end) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &st, &tail);
    if (rc != SQLITE_OK) return sqliteError(db, rc);
    p = tail;
    if (!st) continue;  // white space or a comment
    do rc = sqlite3_step(st);
    while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      error err = sqliteError(db, rc);
      sqlite3_finalize(st);
      return err;
    }
    sqlite3_finalize(st);
  }
  return {};
}

result<std::int64_t> session::execValues(std::string_view sql, std::span<const sqlValue> values) {
  auto st = prepare(sql);
  if (!st) return fail(st.error());
  // SQLite numbers parameters from 1. A surplus value fails to bind; a parameter left without one
  // runs as NULL.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (auto err = st->bind(static_cast<int>(i + 1), values[i])) return fail(err);
  if (auto err = st->run()) return fail(err);
  return st->changes();
}

// Lends the cached statement when it is idle; otherwise compiles a new one, which is kept only if
// the text is not cached yet and the cache has room. Any other statement is finalized when its
// object is released.
result<statement> session::prepare(std::string_view sql) {
  auto& cache = conn_->cache;
  const auto found = cache.find(sql);
  if (found != cache.end()) {
    bool idle = false;
    if (found->second->inUse.compare_exchange_strong(idle, true, std::memory_order_acquire))
      return statement(found->second->stmt, db_->queries_, found->second.get());
    // Still in use (a nested use of the same text): a statement of its own.
  }
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  const bool keep = found == cache.end() && cache.size() < detail::connection::cacheLimit;
  const int rc = sqlite3_prepare_v3(raw(), sql.data(), static_cast<int>(sql.size()),
                                    keep ? SQLITE_PREPARE_PERSISTENT : 0, &st, &tail);
  if (rc != SQLITE_OK) return fail(sqliteError(raw(), rc));
  if (!st) return fail(errorf("empty statement"));
  // Owns the fresh statement from here, so the failing returns below finalize it.
  statement out(st, db_->queries_);
  // One statement at a time: trailing text other than white space is a mistake.
  for (const char* p = tail; p < sql.data() + sql.size(); ++p)
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';')
      return fail(errorf("more than one statement in {}", std::string(sql.substr(0, 60))));
  // Refused before it runs, so the handle can run it on the write connection.
  if (reading_ && !sqlite3_stmt_readonly(st)) return fail(database::statementWrites());
  if (keep) {
    auto entry = std::make_unique<detail::cachedStatement>();
    // Ownership moves to the entry; left in out, the statement would be finalized on return while
    // the cache still pointed at it.
    entry->stmt = std::exchange(out.stmt_, nullptr);
    entry->inUse.store(true, std::memory_order_relaxed);
    statement cached(entry->stmt, db_->queries_, entry.get());
    cache.emplace(std::string(sql), std::move(entry));
    return cached;
  }
  return out;
}

std::int64_t session::lastInsertID() const { return sqlite3_last_insert_rowid(raw()); }

std::int64_t session::changes() const { return sqlite3_changes64(raw()); }

// ---- transaction ----

transaction::~transaction() {
  // The body runs while the connection is still held, so no other session can get in before the
  // rollback.
  if (!finished_ && db_) (void)rollback();
}

error transaction::commit() {
  if (finished_) return errorf("transaction has already finished");
  const int rc = conn_->runControl("COMMIT");
  if (rc != SQLITE_OK) {
    error err = sqliteError(raw(), rc);
    // A failed COMMIT can leave the transaction open; end it here.
    if (!sqlite3_get_autocommit(raw())) sqlite3_exec(raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    finished_ = true;
    return err;
  }
  finished_ = true;
  return {};
}

// SQLite leaves autocommit mode at BEGIN and returns to it when the transaction ends. Some
// failures, such as a full disk, can make it roll back by itself, and this then turns false
// although finished_ is not set.
bool transaction::active() const { return !finished_ && conn_ && !sqlite3_get_autocommit(raw()); }

namespace {
error runControl(detail::connection& c, const char* sql) {
  const int rc = c.runControl(sql);
  return rc == SQLITE_OK ? error() : sqliteError(c.db, rc);
}
}  // namespace

error transaction::savepoint() { return runControl(*conn_, "SAVEPOINT qv_part"); }

error transaction::releaseSavepoint() { return runControl(*conn_, "RELEASE qv_part"); }

error transaction::rollbackToSavepoint() {
  // ROLLBACK TO undoes the work but leaves the savepoint on the stack; without the RELEASE, each
  // failed part would leave one more level open.
  if (error err = runControl(*conn_, "ROLLBACK TO qv_part")) return err;
  return runControl(*conn_, "RELEASE qv_part");
}

error transaction::rollback() {
  if (finished_) return {};
  // Set first, so a failing ROLLBACK is not tried again by the destructor.
  finished_ = true;
  if (sqlite3_get_autocommit(raw())) return {};  // SQLite already rolled it back
  const int rc = sqlite3_exec(raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? error() : sqliteError(raw(), rc);
}

// ---- database ----

namespace {

// Opens one connection with the handle's settings; a reading connection is
// also query_only, so that nothing can write through it.
result<std::unique_ptr<detail::connection>> openConnection(const std::string& path, int busyTimeoutMS, bool reading) {
  auto c = std::make_unique<detail::connection>();
  // Only the writer may create the file. FULLMUTEX gives the connection the mutex that
  // connectionHold takes and lets statements go back on any thread.
  const int flags = SQLITE_OPEN_READWRITE | (reading ? 0 : SQLITE_OPEN_CREATE) | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) return fail(sqliteError(c->db, rc));  // the connection's destructor closes it
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, busyTimeoutMS);
  // The connection settings; not counted as the server's statements.
  for (const char* setup : {"PRAGMA foreign_keys = ON", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"}) {
    rc = sqlite3_exec(c->db, setup, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(sqliteError(c->db, rc));
  }
  if (reading) {
    // Comes after the journal mode, whose change writes to the file.
    rc = sqlite3_exec(c->db, "PRAGMA query_only = ON", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(sqliteError(c->db, rc));
  }
  return c;
}

bool inMemory(std::string_view path) {
  return path.empty() || path == ":memory:" || path.find("mode=memory") != std::string_view::npos ||
         path.starts_with("file::memory:");
}

}  // namespace

const error& database::statementWrites() {
  static const error e("statement writes: not for a reading connection");
  return e;
}

result<std::shared_ptr<database>> database::open(const databaseOptions& options) {
  std::shared_ptr<database> db(new database());
  db->path_ = options.path;
  if (options.queries) db->queries_ = options.queries;
  db->busyTimeoutMS_ = options.busyTimeoutMS;
  // An in-memory database is private to its connection: no one could read beside it.
  db->readerLimit_ = inMemory(options.path) ? 0 : std::max(0, options.readers);
  // The writer opens first and creates the file if needed, which reading connections cannot do.
  // Those are opened later, by read().
  auto c = openConnection(options.path, options.busyTimeoutMS, false);
  if (!c) return fail(c.error());
  db->writer_ = std::move(*c);
  return db;
}

database::~database() = default;

result<session> database::connect() {
  checkZoneRead();
  // mu_ is not recursive: a second connect on the thread that holds it would block on itself, so
  // it gets an error instead.
  if (holder_.load() == std::this_thread::get_id())
    return fail(errorf("database connection is already held by this thread"));
  std::unique_lock lock(mu_);
  if (!writer_ || !writer_->db) return fail(databaseClosed());
  holder_.store(std::this_thread::get_id());
  session s(shared_from_this(), writer_.get(), std::move(lock));
  return s;
}

result<session> database::read() {
  if (readerLimit_ == 0) return connect();
  checkZoneRead();
  if (holder_.load() == std::this_thread::get_id())
    return fail(errorf("database connection is already held by this thread"));
  std::unique_lock lock(readersMu_);
  // Takes an idle connection, else opens one, else waits. With a limit of 2, two overlapping reads
  // open two connections and a third waits until one returns. closing_ is looked at again after
  // each wait.
  for (;;) {
    if (closing_) return fail(databaseClosed());
    if (!idleReaders_.empty()) {
      detail::connection* c = idleReaders_.back();
      idleReaders_.pop_back();
      return session(shared_from_this(), c);
    }
    if (static_cast<int>(readers_.size()) < readerLimit_) {
      auto c = openConnection(path_, busyTimeoutMS_, true);
      if (!c) return fail(c.error());
      readers_.push_back(std::move(*c));
      return session(shared_from_this(), readers_.back().get());
    }
    readerFree_.wait(lock);
  }
}

void database::releaseReader(detail::connection* c) {
  {
    std::lock_guard lock(readersMu_);
    idleReaders_.push_back(c);
  }
  // Readers and close() wait on the same condition for different things, so waking just one could
  // wake the wrong one.
  readerFree_.notify_all();
}

result<transaction> database::begin() {
  auto s = connect();
  if (!s) return fail(s.error());
  const int rc = s->conn_->runControl("BEGIN");
  if (rc != SQLITE_OK) return fail(sqliteError(s->raw(), rc));
  return transaction(std::move(*s));
}

error database::close() {
  // A thread that still has a reading session must not call this either: the wait below would not
  // end. After a successful close, a second call finds no readers and no writer handle and returns
  // without error.
  if (holder_.load() == std::this_thread::get_id()) return errorf("database connection is still held by this thread");
  {
    // No reader is handed out any more; wait for those in use to come back.
    std::unique_lock lock(readersMu_);
    closing_ = true;
    readerFree_.wait(lock, [&] { return idleReaders_.size() == readers_.size(); });
    for (const auto& r : readers_)
      if (r->statementsInUse()) return errorf("database is closed while statements are still in use");
    readers_.clear();  // finalizes and closes each
    idleReaders_.clear();
  }
  std::lock_guard lock(mu_);
  if (!writer_ || !writer_->db) return {};
  if (writer_->statementsInUse()) return errorf("database is closed while statements are still in use");
  writer_->finalizeAll();
  // sqlite3_close fails if any statement is left, hence finalizeAll before it. Clearing db
  // afterwards marks the database closed and keeps the connection's destructor from closing it
  // twice.
  const int rc = sqlite3_close(writer_->db);
  if (rc != SQLITE_OK) return sqliteError(writer_->db, rc);
  writer_->db = nullptr;
  return {};
}

bool database::closed() const {
  if (holder_.load() == std::this_thread::get_id()) return false;  // held, so open
  // Waits while another thread holds the writing session, which keeps mu_ locked for its whole
  // life.
  std::lock_guard lock(mu_);
  return !writer_ || !writer_->db;
}

void database::release() { holder_.store(std::thread::id()); }

std::string placeholders(std::size_t n) {
  std::string s;
  // 3 gives "?, ?, ?" and 0 an empty string.
  for (std::size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// SQL cannot bind a table or column name as a parameter, so such a name has to be checked as text.
// zone_3 passes; an empty name, 3zone and a-b do not.
bool plainIdentifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace qv
