// A thin RAII layer over the SQLite C API: single connections (Conn), a pooled handle safe
// for concurrent use (DB), transactions (Tx), and the query interface they share (Queryer).
// Engine failures come back as errors carrying sqlite3_errmsg's text and the extended code.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sql {

using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
using Args = std::span<const Value>;

// The text of the no-rows error (kind kNoRows).
inline constexpr std::string_view kNoRowsMessage = "sql: no rows in result set";

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// The outcome of a single-row query: the first row's columns, or the error (the no-rows
// error when the statement gave no row).
class Row {
 public:
  Row(std::vector<Value> columns) : columns_(std::move(columns)) {}
  Row(Error error) : error_(std::move(error)), failed_(true) {}

  // The query's error (the no-rows error when it gave no row), or success.
  Status Err() const {
    if (failed_) return Fail(error_);
    return {};
  }

  // Copies the columns, in order, into the targets (int64_t, double, std::string or bool).
  // Returns the query's error, or a conversion error; targets are left as they were then.
  template <typename... T>
  Status Scan(T&... targets) const {
    if (failed_) return Fail(error_);
    if (sizeof...(T) != columns_.size()) {
      return Fail("sql: expected " + std::to_string(columns_.size()) +
                  " destination arguments in Scan, not " + std::to_string(sizeof...(T)));
    }
    size_t i = 0;
    Status status;
    ((status ? (status = convert(columns_[i++], targets)) : status), ...);
    return status;
  }

 private:
  static Status convert(const Value& v, int64_t& out);
  static Status convert(const Value& v, double& out);
  static Status convert(const Value& v, std::string& out);
  static Status convert(const Value& v, bool& out);

  std::vector<Value> columns_;
  Error error_;
  bool failed_ = false;
};

// A whole result set, read eagerly.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

class Queryer;

// A statement kept by its text; it runs on whichever connection its Queryer hands out.
class Stmt {
 public:
  Stmt(Queryer& db, std::string sql) : db_(db), sql_(std::move(sql)) {}
  Result<ExecResult> Exec(Args args = {});
  Row QueryRow(Args args = {});
  const std::string& sql() const { return sql_; }

 private:
  Queryer& db_;
  std::string sql_;
};

// The operations through which statements run. `Args` are bound to "?" / "$N" parameters in
// order. Implemented by Conn, DB and Tx. The names are those of the data-access interface the
// suite's queries are written against (repository::DBTX); they take no context: a statement
// runs to completion or fails.
class Queryer {
 public:
  virtual ~Queryer() = default;
  virtual Result<ExecResult> ExecContext(std::string_view sql, Args args = {}) = 0;
  virtual Result<std::unique_ptr<Stmt>> PrepareContext(std::string_view sql);
  virtual Result<Rows> QueryContext(std::string_view sql, Args args = {}) = 0;
  virtual Row QueryRowContext(std::string_view sql, Args args = {}) = 0;
};

// One SQLite connection. Not safe for concurrent use unless opened with full-mutex flags.
class Conn : public Queryer {
 public:
  // Opens `name` (a path, or a "file:" URI when `flags` holds SQLITE_OPEN_URI) with `flags`,
  // extended result codes on, and the busy time-out in milliseconds (0: none).
  static Result<std::unique_ptr<Conn>> Open(const std::string& name, int flags, int busy_ms);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a batch of statements separated by ";", without parameters.
  Status ExecScript(const std::string& sql);

  Result<ExecResult> ExecContext(std::string_view sql, Args args = {}) override;
  Result<Rows> QueryContext(std::string_view sql, Args args = {}) override;
  Row QueryRowContext(std::string_view sql, Args args = {}) override;

  sqlite3* raw() const { return db_; }

  // Whether the main database file at the path it was opened by is still the one this
  // connection opened: false once that file was removed or another one put in its place.
  bool SameFileAtPath() const;

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  sqlite3* db_;  // owned; never null
  // The file at the path just after the engine opened it (device and inode; 0 when there was
  // none to look up).
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
  // Prepared single-row queries by their text; each is reset after use, so none holds a lock.
  std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

class Tx;

// A pool of connections to one database, opened lazily at the first statement and safe to
// share between threads. Every statement borrows a connection for its duration; a transaction
// keeps one until it ends. A connection goes back to the pool only after a statement that did
// not fail, and a pooled one is used again only while the file at the database's path is the
// one it opened: a database emptied, restored or replaced under a long-lived handle is read
// afresh, as a new handle would read it.
class DB : public Queryer, public std::enable_shared_from_this<DB> {
 public:
  // Makes the handle; touches no file. `flags` and `busy_ms` as for Conn::Open.
  static std::shared_ptr<DB> Open(std::string name, int flags, int busy_ms);
  ~DB() override;

  Result<ExecResult> ExecContext(std::string_view sql, Args args = {}) override;
  Result<Rows> QueryContext(std::string_view sql, Args args = {}) override;
  Row QueryRowContext(std::string_view sql, Args args = {}) override;

  // Begins a transaction ("BEGIN") on a connection of its own.
  Result<std::unique_ptr<Tx>> BeginTx();

  // Closes the idle connections; every later statement fails with "sql: database is closed".
  // Connections held by open transactions are closed when those end.
  Status Close();

 private:
  friend class Tx;
  DB(std::string name, int flags, int busy_ms)
      : name_(std::move(name)), flags_(flags), busy_ms_(busy_ms) {}
  Result<std::unique_ptr<Conn>> acquire();
  void release(std::unique_ptr<Conn> conn);

  const std::string name_;
  const int flags_;
  const int busy_ms_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

// A transaction on one pooled connection. Rolled back when destroyed without Commit.
class Tx : public Queryer {
 public:
  ~Tx() override;
  Result<ExecResult> ExecContext(std::string_view sql, Args args = {}) override;
  Result<Rows> QueryContext(std::string_view sql, Args args = {}) override;
  Row QueryRowContext(std::string_view sql, Args args = {}) override;
  Status Commit();
  Status Rollback();

 private:
  friend class DB;
  Tx(std::shared_ptr<DB> db, std::unique_ptr<Conn> conn)
      : db_(std::move(db)), conn_(std::move(conn)) {}
  Status finish(const char* sql);

  std::shared_ptr<DB> db_;
  std::unique_ptr<Conn> conn_;  // null once committed or rolled back
};

// Makes every connection's page cache start empty, its pages allocated one by one as they are
// read, instead of carving a bulk block of 20 pages first, each written to. A short run on our
// small databases then touches no memory it does not use; a long-running server keeps the
// engine's default, which served metric_gate's scrapes a few percent faster. Call before the
// first connection is opened; later calls change nothing.
void UseSmallPageCaches();

// The error for a failed call on `db`: sqlite3_errmsg's text, kind kBusy for a lock.
Error EngineError(sqlite3* db, int rc);

// Percent-encodes the bytes of `path` that would end or change a "file:" URI path ("?", "#",
// "%" and control bytes), so the URI names the same file as the plain path.
std::string UriEscapePath(std::string_view path);

}  // namespace platform::sql
