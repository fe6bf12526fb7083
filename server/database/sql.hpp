#pragma once
// A thin RAII layer over the SQLite C API: the one database handle the server
// shares between all tasks, its write connection that sessions and
// transactions hold, the reading connections that queries use beside it, and
// prepared statements with typed binding and column reading.
//
// Serialisation: every connection is opened in SQLite's serialized mode (so a
// misuse can never corrupt memory) and, above that, a session or transaction
// holds the handle's write connection for its whole life. A statement issued by
// another task waits until the holder has finished, so no statement of one task
// ever lands inside another task's transaction. Queries on the handle run on
// a reading connection instead: the write-ahead log lets them proceed during a
// write, and they see only what was committed before they began.
//
// Statements are cached per connection, keyed by their text: preparing the
// same text again takes the cached statement (reset, bindings cleared) unless
// it is still in use.
//
// Values are always bound as parameters; SQL text is never built from outside
// input. Times bind in the stored DATETIME form (database/value_forms.hpp),
// durations as nanoseconds, flags as 0 and 1.
#include "database/value_forms.hpp"
#include "task/clock.hpp"
#include "task/error.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_mutex;
struct sqlite3_value;

namespace qv {

namespace detail {
struct connection;
struct cachedStatement;

// A connection's own SQLite lock (serialized mode), held by this thread for a
// whole query: every call SQLite makes for its rows then re-enters a lock it
// already holds instead of taking and releasing it per step and per column.
// Recursive, so a row handler may run other statements on the connection.
class connectionHold {
 public:
  explicit connectionHold(sqlite3* db);
  ~connectionHold();
  connectionHold(const connectionHold&) = delete;
  connectionHold& operator=(const connectionHold&) = delete;

 private:
  sqlite3_mutex* mu_;
};
}  // namespace detail

// Bytes of a BLOB column.
using blob = std::vector<std::uint8_t>;

// The error of a query that had to find a row and found none (compare with `is`).
const error& noRows();
// The cause of every constraint failure (UNIQUE, CHECK, FOREIGN KEY, NOT NULL);
// the error's own text is SQLite's message.
const error& constraintFailed();
// The cause of a UNIQUE constraint failure (extended code 2067); it wraps
// constraintFailed() in turn.
const error& uniqueConstraintFailed();
// The error of any use of a database handle after close().
const error& databaseClosed();

// One SQL value held at run time (for statements whose values are collected
// in a list, such as recordUpdate). Converts implicitly from every bindable
// type, in the same stored form as a direct bind.
class sqlValue {
 public:
  using variant = std::variant<std::nullptr_t, std::int64_t, double, std::string, blob>;
  sqlValue() : v_(nullptr) {}
  sqlValue(std::nullptr_t) : v_(nullptr) {}
  sqlValue(std::nullopt_t) : v_(nullptr) {}
  sqlValue(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) sqlValue(T i) : v_(static_cast<std::int64_t>(i)) {
    static_assert(sizeof(T) < 8 || std::is_signed_v<T>, "unsigned 64-bit values do not fit a column; convert first");
  }
  template <typename E>
  requires std::is_enum_v<E> sqlValue(E e) : sqlValue(static_cast<std::underlying_type_t<E>>(e)) {}
  sqlValue(double d) : v_(d) {}
  sqlValue(float f) : v_(static_cast<double>(f)) {}
  sqlValue(std::string s) : v_(std::move(s)) {}
  sqlValue(std::string_view s) : v_(std::string(s)) {}
  sqlValue(const char* s) : v_(std::string(s)) {}
  sqlValue(blob b) : v_(std::move(b)) {}
  sqlValue(std::span<const std::uint8_t> b) : v_(blob(b.begin(), b.end())) {}
  template <std::size_t N>
  sqlValue(const std::array<std::uint8_t, N>& b) : v_(blob(b.begin(), b.end())) {}
  sqlValue(wallTime t) : v_(formatDatabaseTime(t)) {}
  template <typename R, typename P>
  sqlValue(std::chrono::duration<R, P> d)
      : v_(static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}
  template <typename T>
  sqlValue(const std::optional<T>& o) : v_(nullptr) {
    if (o) *this = sqlValue(*o);
  }

  const variant& get() const { return v_; }
  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  friend bool operator==(const sqlValue&, const sqlValue&) = default;

 private:
  variant v_;
};

class statement;

namespace detail {
template <typename T>
struct isOptional : std::false_type {};
template <typename T>
struct isOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct isDuration : std::false_type {};
template <typename R, typename P>
struct isDuration<std::chrono::duration<R, P>> : std::true_type {};
template <typename T>
struct isByteArray : std::false_type {};
template <std::size_t N>
struct isByteArray<std::array<std::uint8_t, N>> : std::true_type {};
}  // namespace detail

// One prepared statement. Parameters are numbered from 1, result columns from
// 0, as in SQLite. A statement belongs to the session or transaction that
// prepared it and is used only while that holds the connection. A statement
// taken from the connection's cache goes back to it (reset, bindings cleared)
// when destroyed.
class statement {
 public:
  statement() = default;
  statement(statement&& o) noexcept;
  statement& operator=(statement&& o) noexcept;
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;
  ~statement();

  explicit operator bool() const { return stmt_ != nullptr; }

  // Binding. Unsigned 64-bit values above the signed range are refused.
  error bindNull(int index);
  error bindInt(int index, std::int64_t v);
  error bindReal(int index, double v);
  error bindText(int index, std::string_view v);
  error bindBlob(int index, std::span<const std::uint8_t> v);
  error bind(int index, const sqlValue& v);
  template <typename T>
  error bind(int index, const T& v);
  // Binds `args` to parameters 1..n.
  template <typename... A>
  error bindAll(const A&... args) {
    int i = 0;
    error err;
    ((err ? void() : void(err = bind(++i, args))), ...);
    return err;
  }
  int parameterCount() const;

  // Runs the statement to its next row: true when a row is ready, false when
  // the statement has finished. The first step of each execution counts one
  // statement for the server's statistics.
  result<bool> step();
  // Steps to the end, ignoring rows.
  error run();
  // Makes the statement ready to run again (bindings are kept).
  error reset();
  error clearBindings();

  // The current row.
  int columnCount() const;
  std::string columnName(int i) const;
  bool isNull(int i) const;
  std::int64_t int64(int i) const;
  double real(int i) const;
  std::string text(int i) const;
  blob bytes(int i) const;
  sqlValue value(int i) const;
  // A checked read: NULL (unless T is an optional), a wrong storage class or a
  // value out of T's range is an error naming the column.
  template <typename T>
  result<T> column(int i) const;
  // Reads columns 0..n-1 into `out...`; the first failure is returned.
  template <typename... T>
  error scan(T&... out) const {
    int i = 0;
    error err;
    (void(err ? void() : void(err = scanOne(i++, out))), ...);
    return err;
  }

  // Rows changed by the last execution (of this connection).
  std::int64_t changes() const;
  std::string sql() const;

 private:
  friend class session;
  statement(sqlite3_stmt* s, std::atomic<std::uint64_t>* queries, detail::cachedStatement* cached = nullptr)
      : stmt_(s), queries_(queries), cached_(cached) {}
  void release();
  error sqliteFail(int rc) const;
  error columnError(int i, std::string_view what) const;
  // The column's value, asked of the statement once per read (each ask takes
  // the connection's lock); its storage class and contents are then read from
  // the value itself.
  sqlite3_value* columnValue(int i) const;
  static int valueType(sqlite3_value* v);
  static std::int64_t valueInt64(sqlite3_value* v);
  static double valueReal(sqlite3_value* v);
  static std::string valueText(sqlite3_value* v);
  static blob valueBytes(sqlite3_value* v);
  template <typename T>
  result<T> typedColumn(int i, sqlite3_value* v) const;
  template <typename T>
  error scanOne(int i, T& out) const {
    auto r = column<T>(i);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  }

  sqlite3_stmt* stmt_ = nullptr;
  std::atomic<std::uint64_t>* queries_ = nullptr;
  detail::cachedStatement* cached_ = nullptr;  // null: owned, finalized on destruction
  bool counted_ = false;
};

class database;

// Exclusive use of one of the handle's connections, held from creation to
// destruction: the write connection (connect, begin) or a reading connection
// (read). Every statement is counted once per execution.
class session {
 public:
  session(session&& o) noexcept;
  session& operator=(session&&) = delete;
  virtual ~session();

  // Runs a whole script (several statements, no parameters).
  error exec(std::string_view sql);
  // Runs one statement with its parameters bound in order.
  template <typename... A>
  requires(sizeof...(A) > 0) error exec(std::string_view sql, const A&... args) {
    auto st = query(sql, args...);
    if (!st) return st.error();
    return st->run();
  }
  // Runs one statement and answers the number of rows it changed.
  template <typename... A>
  result<std::int64_t> execCount(std::string_view sql, const A&... args) {
    auto st = query(sql, args...);
    if (!st) return fail(st.error());
    if (auto err = st->run()) return fail(err);
    return st->changes();
  }
  // Runs one statement whose values are collected at run time.
  result<std::int64_t> execValues(std::string_view sql, std::span<const sqlValue> values);

  result<statement> prepare(std::string_view sql);
  // A prepared statement with `args` bound, ready to step.
  template <typename... A>
  result<statement> query(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return st;
    if (auto err = st->bindAll(args...)) return fail(err);
    return st;
  }
  // The first column of the first row; nullopt when there is no row.
  template <typename T, typename... A>
  result<std::optional<T>> queryValue(std::string_view sql, const A&... args) {
    auto st = query(sql, args...);
    if (!st) return fail(st.error());
    detail::connectionHold hold(raw());
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<T>();
    auto v = st->template column<T>(0);
    if (!v) return fail(v.error());
    return std::optional<T>(std::move(*v));
  }
  // Calls `fn` for each row; an error from `fn` stops the query and is returned.
  template <typename... A>
  error forEach(std::string_view sql, const std::function<error(const statement&)>& fn, const A&... args) {
    auto st = query(sql, args...);
    if (!st) return st.error();
    detail::connectionHold hold(raw());
    for (;;) {
      auto row = st->step();
      if (!row) return row.error();
      if (!*row) return {};
      if (auto err = fn(*st)) return err;
    }
  }

  std::int64_t lastInsertID() const;
  std::int64_t changes() const;
  // Whether this session holds a reading connection (query_only).
  bool reading() const { return reading_; }

 protected:
  friend class database;
  session(std::shared_ptr<database> db, detail::connection* conn, std::unique_lock<std::mutex> lock);
  session(std::shared_ptr<database> db, detail::connection* conn);  // a reading connection
  sqlite3* raw() const;
  std::shared_ptr<database> db_;
  detail::connection* conn_ = nullptr;
  std::unique_lock<std::mutex> lock_;
  bool reading_ = false;
};

// A transaction holding the connection: rolled back on destruction unless
// committed. A rollback after a successful commit does nothing.
class transaction : public session {
 public:
  transaction(transaction&& o) noexcept : session(std::move(o)), finished_(std::exchange(o.finished_, true)) {}
  transaction& operator=(transaction&&) = delete;
  ~transaction() override;

  error commit();
  error rollback();
  bool finished() const { return finished_; }
  // Whether SQLite still has the transaction open (an I/O error, a full disk or
  // a ROLLBACK statement can end it early).
  bool active() const;

  // One savepoint inside the transaction, for a part that must fail alone.
  // Not counted as statements.
  error savepoint();
  error releaseSavepoint();
  // Undoes everything since savepoint() and releases it.
  error rollbackToSavepoint();

 private:
  friend class database;
  transaction(session&& s) : session(std::move(s)) {}
  bool finished_ = false;
};

struct databaseOptions {
  std::string path;
  // The counter of statements run (the server's databaseQueries); may be null.
  std::atomic<std::uint64_t>* queries = nullptr;
  int busyTimeoutMS = 5000;
  // Reading connections opened on demand beside the write connection; 0 (and
  // an in-memory database) runs queries on the write connection.
  int readers = 8;
};

// The database handle, shared by every task through std::shared_ptr: one
// write connection and up to `readers` reading connections. Every connection
// it opens has foreign keys on, the write-ahead log, synchronous FULL and the
// busy time-out; reading connections are also query_only.
class database : public std::enable_shared_from_this<database> {
 public:
  static result<std::shared_ptr<database>> open(const databaseOptions& options);
  ~database();
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  // Waits for the connection and holds it until the session ends. A thread
  // that already holds it gets an error instead of waiting on itself.
  result<session> connect();
  // Waits for the connection and begins a (deferred) transaction on it.
  result<transaction> begin();
  // A reading connection (the write connection when there are none), waiting
  // while all are in use. It sees what was committed when each of its
  // statements began. A thread that holds the write connection gets an error:
  // inside a transaction, read through the transaction.
  result<session> read();

  // One statement or script on the write connection, each waiting for it.
  error exec(std::string_view sql) {
    return withSession([&](session& s) { return s.exec(sql); });
  }
  template <typename... A>
  requires(sizeof...(A) > 0) error exec(std::string_view sql, const A&... args) {
    return withSession([&](session& s) { return s.exec(sql, args...); });
  }
  template <typename... A>
  result<std::int64_t> execCount(std::string_view sql, const A&... args) {
    auto s = connect();
    if (!s) return fail(s.error());
    return s->execCount(sql, args...);
  }
  // Queries run on a reading connection; a statement that writes (such as
  // DELETE ... RETURNING) runs on the write connection instead.
  template <typename T, typename... A>
  result<std::optional<T>> queryValue(std::string_view sql, const A&... args) {
    return withReader<result<std::optional<T>>>(
        [&](session& s) { return s.template queryValue<T>(sql, args...); },
        [](const result<std::optional<T>>& r) { return !r && r.error() == statementWrites(); });
  }
  template <typename... A>
  error forEach(std::string_view sql, const std::function<error(const statement&)>& fn, const A&... args) {
    return withReader<error>([&](session& s) { return s.forEach(sql, fn, args...); },
                             [](const error& e) { return e == statementWrites(); });
  }

  // Closes the connections (waiting for them); later uses fail with databaseClosed().
  error close();
  bool closed() const;
  // Statements run so far through this handle.
  std::uint64_t queries() const { return queries_->load(std::memory_order_relaxed); }
  const std::string& path() const { return path_; }

 private:
  friend class session;
  friend class transaction;
  database() = default;
  template <typename F>
  error withSession(F&& f) {
    auto s = connect();
    if (!s) return s.error();
    return f(*s);
  }
  // Runs `f` on a reading session; when the statement turned out to write
  // (refused before it ran), runs it again on the write connection.
  template <typename R, typename F, typename W>
  R withReader(F&& f, W&& wrote) {
    {
      auto s = read();
      if (!s) return failAs<R>(s.error());
      R r = f(*s);
      if (!s->reading() || !wrote(r)) return r;
    }
    auto s = connect();
    if (!s) return failAs<R>(s.error());
    return f(*s);
  }
  template <typename R>
  static R failAs(const error& e) {
    if constexpr (std::is_same_v<R, error>) return e;
    else return fail(e);
  }
  // The internal refusal of a writing statement on a reading connection.
  static const error& statementWrites();
  void release();
  void releaseReader(detail::connection* c);

  std::unique_ptr<detail::connection> writer_;
  std::string path_;
  std::atomic<std::uint64_t> ownQueries_{0};
  std::atomic<std::uint64_t>* queries_ = &ownQueries_;
  mutable std::mutex mu_;  // the write connection's lock
  std::atomic<std::thread::id> holder_{};

  // Reading connections: opened on demand up to readerLimit_, handed out from `idle`.
  int readerLimit_ = 0;
  int busyTimeoutMS_ = 5000;
  mutable std::mutex readersMu_;
  std::condition_variable readerFree_;
  std::vector<std::unique_ptr<detail::connection>> readers_;
  std::vector<detail::connection*> idleReaders_;
  bool closing_ = false;
};

// Builds "?, ?, ?" for n values.
std::string placeholders(std::size_t n);
// Whether `name` is a plain SQL identifier (letters, digits, underscores, not
// starting with a digit): table and column names given to the generic
// statement builders must be.
bool plainIdentifier(std::string_view name);

// ---- template definitions ----

template <typename T>
error statement::bind(int index, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return bindInt(index, v ? 1 : 0);
  } else if constexpr (std::is_enum_v<U>) {
    return bind(index, static_cast<std::underlying_type_t<U>>(v));
  } else if constexpr (std::is_integral_v<U>) {
    if constexpr (std::is_unsigned_v<U> && sizeof(U) >= 8) {
      if (v > static_cast<U>(std::numeric_limits<std::int64_t>::max()))
        return errorf("parameter {}: unsigned value {} does not fit a column", index, v);
    }
    return bindInt(index, static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    return bindReal(index, static_cast<double>(v));
  } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    return bindNull(index);
  } else if constexpr (detail::isOptional<U>::value) {
    if (!v) return bindNull(index);
    return bind(index, *v);
  } else if constexpr (std::is_same_v<U, wallTime>) {
    return bindText(index, formatDatabaseTime(v));
  } else if constexpr (detail::isDuration<U>::value) {
    return bindInt(index, static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()));
  } else if constexpr (std::is_same_v<U, blob> || detail::isByteArray<U>::value) {
    return bindBlob(index, std::span<const std::uint8_t>(v.data(), v.size()));
  } else if constexpr (std::is_same_v<U, std::span<const std::uint8_t>>) {
    return bindBlob(index, v);
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return bindText(index, std::string_view(v));
  } else {
    static_assert(std::is_same_v<U, sqlValue>, "type cannot be bound to a statement");
    return bind(index, static_cast<const sqlValue&>(v));
  }
}

template <typename T>
result<T> statement::column(int i) const {
  if constexpr (std::is_same_v<T, sqlValue>) {
    return value(i);
  } else {
    return typedColumn<T>(i, columnValue(i));
  }
}

template <typename T>
result<T> statement::typedColumn(int i, sqlite3_value* cell) const {
  constexpr int nullType = 5;  // SQLITE_NULL
  [[maybe_unused]] const int type = valueType(cell);
  if constexpr (detail::isOptional<T>::value) {
    if (type == nullType) return T();
    auto v = typedColumn<typename T::value_type>(i, cell);
    if (!v) return fail(v.error());
    return T(std::move(*v));
  } else if constexpr (std::is_same_v<T, sqlValue>) {
    return value(i);
  } else {
    if (type == nullType) return fail(columnError(i, "is NULL"));
    if constexpr (std::is_same_v<T, bool>) {
      if (type != 1 /*SQLITE_INTEGER*/) return fail(columnError(i, "is not an integer"));
      const std::int64_t v = valueInt64(cell);
      if (v != 0 && v != 1) return fail(columnError(i, "is not a flag (0 or 1)"));
      return v == 1;
    } else if constexpr (std::is_enum_v<T>) {
      auto v = typedColumn<std::underlying_type_t<T>>(i, cell);
      if (!v) return fail(v.error());
      return static_cast<T>(*v);
    } else if constexpr (std::is_integral_v<T>) {
      if (type != 1 /*SQLITE_INTEGER*/) return fail(columnError(i, "is not an integer"));
      const std::int64_t v = valueInt64(cell);
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
          return fail(columnError(i, fmt::format("value {} is out of range", v)));
      } else {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
          return fail(columnError(i, fmt::format("value {} is out of range", v)));
      }
      return static_cast<T>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (type != 1 && type != 2 /*SQLITE_FLOAT*/) return fail(columnError(i, "is not a number"));
      return static_cast<T>(valueReal(cell));
    } else if constexpr (std::is_same_v<T, std::string>) {
      return valueText(cell);
    } else if constexpr (std::is_same_v<T, blob>) {
      return valueBytes(cell);
    } else if constexpr (detail::isByteArray<T>::value) {
      blob b = valueBytes(cell);
      if (b.size() != std::tuple_size_v<T>)
        return fail(columnError(i, fmt::format("holds {} bytes, want {}", b.size(), std::tuple_size_v<T>)));
      T out{};
      std::copy(b.begin(), b.end(), out.begin());
      return out;
    } else if constexpr (std::is_same_v<T, wallTime>) {
      auto t = parseDatabaseTime(valueText(cell));
      if (!t) return fail(columnError(i, t.error().message()));
      return *t;
    } else if constexpr (detail::isDuration<T>::value) {
      if (type != 1) return fail(columnError(i, "is not an integer"));
      return std::chrono::duration_cast<T>(std::chrono::nanoseconds(valueInt64(cell)));
    } else {
      static_assert(std::is_same_v<T, void>, "type cannot be read from a column");
    }
  }
}

}  // namespace qv
