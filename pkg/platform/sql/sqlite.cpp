/*
 * Implements the SQLite wrappers. Free helpers prepare and bind statements, read columns into
 * Value variants and turn engine codes into Error; Conn runs them on one handle and keeps
 * single-row statements prepared by their text. DB pools Conns behind a mutex: acquire hands each
 * statement a connection, and release takes it back only after the statement succeeded. Tx holds
 * one Conn from BEGIN until finish ends the transaction and returns the connection. A pooled
 * connection is reused only while stat still finds the same device and inode at its file's path.
 */
#include "platform/sql/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

namespace platform::sql {
namespace {

// A function-local static, built on first use, so every closed-pool failure returns the same
// error.
const Error& closedError() {
  static const Error kClosed("sql: database is closed");
  return kClosed;
}

// Owns a prepared statement.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Finalizing a null pointer does nothing, so a Statement whose prepare failed or found no
  // statement destructs without harm.
  ~Statement() { sqlite3_finalize(stmt_); }
  // Meant for one prepare: writing through it again would replace the pointer without finalizing
  // the old statement.
  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Checks the count first, so a missing or extra argument fails with both numbers rather than
// leaving parameters unbound. For example, "SELECT ?1, ?2" with one argument gives "sql: expected
// 2 arguments, got 1". Parameters are numbered from 1, hence idx is i + 1.
Status bind(sqlite3* db, sqlite3_stmt* stmt, Args args) {
  int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(args.size())) {
    return Fail("sql: expected " + std::to_string(expected) + " arguments, got " +
                std::to_string(args.size()));
  }
  int rc = SQLITE_OK;
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    const Value& v = args[i];
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt, idx);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, idx, *d);
    } else {
      const std::string& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes the engine copy the text, so args need not outlive this call.
      rc = sqlite3_bind_text64(stmt, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return Fail(EngineError(db, rc));
  }
  return {};
}

Status prepare(sqlite3* db, std::string_view sql, Args args, Statement& stmt) {
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), stmt.out(), nullptr);
  if (rc != SQLITE_OK) return Fail(EngineError(db, rc));
  if (stmt.get() == nullptr) return {};  // the text held only white space or comments
  return bind(db, stmt.get(), args);
}

// Maps a column by its storage class; BLOB also falls to the default branch and is read as bytes.
// The length is taken after sqlite3_column_text so it matches the returned text, and a null text
// pointer gives an empty string.
Value column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return int64_t{sqlite3_column_int64(stmt, i)};
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_NULL:
      return nullptr;
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      int n = sqlite3_column_bytes(stmt, i);
      return std::string(text ? text : "", static_cast<size_t>(n));
    }
  }
}

// Steps until no rows remain, discarding them, so a statement that yields rows still runs to
// completion. Changes and rowid are read from the connection, so for text holding no statement
// they are whatever the previous statement left.
Result<ExecResult> execOn(sqlite3* db, std::string_view sql, Args args) {
  Statement stmt;
  if (auto s = prepare(db, sql, args, stmt); !s) return Fail(s.error());
  if (stmt.get() != nullptr) {
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return Fail(EngineError(db, rc));
  }
  return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

// Column names are captured before stepping, so a query with no rows still reports its columns;
// text holding no statement gives neither columns nor rows.
Result<Rows> queryOn(sqlite3* db, std::string_view sql, Args args) {
  Statement stmt;
  if (auto s = prepare(db, sql, args, stmt); !s) return Fail(s.error());
  Rows rows;
  if (stmt.get() == nullptr) return rows;
  int n = sqlite3_column_count(stmt.get());
  for (int i = 0; i < n; ++i) rows.columns.emplace_back(sqlite3_column_name(stmt.get(), i));
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    std::vector<Value> row;
    row.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) row.push_back(column(stmt.get(), i));
    rows.rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return Fail(EngineError(db, rc));
  return rows;
}

// Steps a bound statement once for its first row, and resets it.
Row firstRow(sqlite3* db, sqlite3_stmt* stmt) {
  // The guard resets and unbinds on every return path, errors included, so the cached statement is
  // ready for its next bind.
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  } reset{stmt};
  int rc = sqlite3_step(stmt);
  // A first step of SQLITE_DONE means no row. The kNoRows error it produces still counts as
  // success when DB decides whether to pool the connection.
  if (rc == SQLITE_DONE) return Row(Error(std::string(kNoRowsMessage), ErrorKind::kNoRows));
  if (rc != SQLITE_ROW) return Row(EngineError(db, rc));
  int n = sqlite3_column_count(stmt);
  std::vector<Value> row;
  row.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) row.push_back(column(stmt, i));
  return Row(std::move(row));
}

}  // namespace

void UseSmallPageCaches() {
  // Refused (SQLITE_MISUSE, nothing changed) once the engine is initialised.
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}

// Takes the message and extended code from the handle when there is one, else from rc alone, as
// when an open produced no handle. The low byte is the primary code, so SQLITE_BUSY_SNAPSHOT (517,
// and 517 & 0xFF = 5) still maps to kBusy.
Error EngineError(sqlite3* db, int rc) {
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db ? sqlite3_extended_errcode(db) : rc;
  ErrorKind kind = (code & 0xFF) == SQLITE_BUSY ? ErrorKind::kBusy : ErrorKind::kGeneric;
  return Error(std::move(message), kind, code);
}

// Each escaped byte becomes "%" and two uppercase hex digits: "a?b" gives "a%3Fb" and a newline
// gives "%0A". Bytes 0x80 and above pass unchanged, because the char is read unsigned.
std::string UriEscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '?' || c == '#' || c == '%' || c < 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Row conversions follow the engine's storage classes; a NULL becomes the zero value.
Status Row::convert(const Value& v, int64_t& out) {
  if (auto* n = std::get_if<int64_t>(&v)) {
    out = *n;
    return {};
  }
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out = 0;
    return {};
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    try {
      size_t used = 0;
      // stoll skips leading white space and throws on no digits or overflow. The used check then
      // refuses trailing characters, so "12" converts but "12abc" and "1.5" fail.
      long long n = std::stoll(*s, &used);
      if (used == s->size()) {
        out = n;
        return {};
      }
    } catch (...) {
    }
    return Fail("sql: Scan error: converting text " + *s + " to int64");
  }
  return Fail("sql: Scan error: converting a real value to int64");
}

// Text is refused even when it spells a number. An integer widens to double, exact up to 2^53.
Status Row::convert(const Value& v, double& out) {
  if (auto* d = std::get_if<double>(&v)) {
    out = *d;
    return {};
  }
  if (auto* n = std::get_if<int64_t>(&v)) {
    out = static_cast<double>(*n);
    return {};
  }
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out = 0;
    return {};
  }
  return Fail("sql: Scan error: converting text to float64");
}

Status Row::convert(const Value& v, std::string& out) {
  if (auto* s = std::get_if<std::string>(&v)) {
    out = *s;
    return {};
  }
  // An integer becomes its decimal digits, e.g. 42 gives "42".
  if (auto* n = std::get_if<int64_t>(&v)) {
    out = std::to_string(*n);
    return {};
  }
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out.clear();
    return {};
  }
  return Fail("sql: Scan error: converting a real value to string");
}

// Goes through the int64 conversion, so any nonzero integer or integer text is true, NULL is
// false, and a real value or non-numeric text fails.
Status Row::convert(const Value& v, bool& out) {
  int64_t n = 0;
  if (auto s = convert(v, n); !s) return s;
  out = n != 0;
  return {};
}

// Prepares nothing: the Stmt keeps the text and a reference to this Queryer, which must outlive
// it. Each Exec or QueryRow runs the text anew, so on a DB every call may use a different
// connection.
Result<std::unique_ptr<Stmt>> Queryer::PrepareContext(std::string_view sql) {
  return std::make_unique<Stmt>(*this, std::string(sql));
}

Result<ExecResult> Stmt::Exec(Args args) { return db_.ExecContext(sql_, args); }
Row Stmt::QueryRow(Args args) { return db_.QueryRowContext(sql_, args); }

namespace {

// The path of the main database file behind an open connection ("" for an in-memory one).
std::string mainFile(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  return name ? name : "";
}

}  // namespace

// On failure the handle, if one was allocated, is closed after its message is read;
// sqlite3_close_v2 accepts null.
Result<std::unique_ptr<Conn>> Conn::Open(const std::string& name, int flags, int busy_ms) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = EngineError(db, rc);
    sqlite3_close_v2(db);
    return Fail(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  if (busy_ms > 0) sqlite3_busy_timeout(db, busy_ms);
  auto conn = std::unique_ptr<Conn>(new Conn(db));
  // The engine opens the main file within sqlite3_open_v2, and the name it resolved to is
  // known only now.
  struct stat st {};
  std::string file = mainFile(db);
  if (!file.empty() && ::stat(file.c_str(), &st) == 0) {
    conn->dev_ = static_cast<uint64_t>(st.st_dev);
    conn->ino_ = static_cast<uint64_t>(st.st_ino);
  }
  return conn;
}

// Compares the identity recorded by Open with a fresh stat of the same path. A removed file gives
// false through the failed stat, and a file put in its place has a different inode.
bool Conn::SameFileAtPath() const {
  std::string file = mainFile(db_);
  if (file.empty()) return true;  // in memory or temporary: nothing at a path to follow
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == dev_ && static_cast<uint64_t>(st.st_ino) == ino_;
}

// The cached statements are finalized first, since sqlite3_close_v2 defers the actual close while
// any remain.
Conn::~Conn() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

// sqlite3_exec stops at the first failing statement of the batch. Its engine-allocated message is
// freed here, sqlite3_errstr is the fallback when none was given, and the kind follows the same
// low-byte rule as EngineError.
Status Conn::ExecScript(const std::string& sql) {
  char* errmsg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &errmsg);
  if (rc != SQLITE_OK) {
    std::string message = errmsg ? errmsg : sqlite3_errstr(rc);
    sqlite3_free(errmsg);
    int code = sqlite3_extended_errcode(db_);
    return Fail(Error(std::move(message),
                      (code & 0xFF) == SQLITE_BUSY ? ErrorKind::kBusy : ErrorKind::kGeneric, code));
  }
  return {};
}

Result<ExecResult> Conn::ExecContext(std::string_view sql, Args args) {
  return execOn(db_, sql, args);
}
Result<Rows> Conn::QueryContext(std::string_view sql, Args args) { return queryOn(db_, sql, args); }
Row Conn::QueryRowContext(std::string_view sql, Args args) {
  // Single-row queries are the ones repeated (a scrape runs the same ones every time), so
  // their statements stay prepared on the connection, reset after each use.
  auto it = statements_.find(sql);
  // The tail is ignored, so only the first statement of the text is cached. Text holding no
  // statement gives the no-rows error and is not cached, so it is prepared again on each call.
  if (it == statements_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return Row(EngineError(db_, rc));
    if (stmt == nullptr) return Row(Error(std::string(kNoRowsMessage), ErrorKind::kNoRows));
    it = statements_.emplace(std::string(sql), stmt).first;
  }
  // A bind failure clears any parameters already bound; the reset guard in firstRow runs only on
  // the stepping path.
  if (auto s = bind(db_, it->second, args); !s) {
    sqlite3_clear_bindings(it->second);
    return Row(s.error());
  }
  return firstRow(db_, it->second);
}

std::shared_ptr<DB> DB::Open(std::string name, int flags, int busy_ms) {
  return std::shared_ptr<DB>(new DB(std::move(name), flags, busy_ms));
}

DB::~DB() = default;

// Takes idle connections last-in first-out under the lock and checks each one outside it. A
// connection whose file was replaced is dropped, which closes it, until one passes or none remain.
// Only then is a new connection opened, also outside the lock.
Result<std::unique_ptr<Conn>> DB::acquire() {
  for (;;) {
    std::unique_ptr<Conn> conn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return Fail(closedError());
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    // One stat per statement; a connection to a file no longer at the path is closed here.
    if (conn->SameFileAtPath()) return conn;
  }
  return Conn::Open(name_, flags_, busy_ms_);
}

void DB::release(std::unique_ptr<Conn> conn) {
  // A few idle connections serve concurrent scrapes; more are closed again.
  constexpr size_t kMaxIdle = 4;
  std::lock_guard<std::mutex> lock(mu_);
  // Returning to a closed or full pool drops the connection here, and ~Conn closes it.
  if (closed_ || idle_.size() >= kMaxIdle) return;
  idle_.push_back(std::move(conn));
}

// A connection whose statement failed is closed rather than pooled: what made it fail (a file
// emptied or swapped under it, a schema it read while the file was half written) may stay
// with the connection, while a new one reads the file as it is.
Result<ExecResult> DB::ExecContext(std::string_view sql, Args args) {
  auto conn = acquire();
  if (!conn) return Fail(conn.error());
  auto result = (*conn)->ExecContext(sql, args);
  // On failure the connection is destroyed when conn leaves scope instead of being pooled.
  if (result) release(std::move(*conn));
  return result;
}

Result<Rows> DB::QueryContext(std::string_view sql, Args args) {
  auto conn = acquire();
  if (!conn) return Fail(conn.error());
  auto result = (*conn)->QueryContext(sql, args);
  if (result) release(std::move(*conn));
  return result;
}

Row DB::QueryRowContext(std::string_view sql, Args args) {
  auto conn = acquire();
  if (!conn) return Row(conn.error());
  Row row = (*conn)->QueryRowContext(sql, args);
  // No rows means the statement itself ran, so the connection is pooled; any other error closes
  // it.
  if (auto s = row.Err(); s || s.error().Is(ErrorKind::kNoRows)) release(std::move(*conn));
  return row;
}

Result<std::unique_ptr<Tx>> DB::BeginTx() {
  auto conn = acquire();
  if (!conn) return Fail(conn.error());
  // When BEGIN fails, the connection still goes back to the pool.
  if (auto s = (*conn)->ExecScript("BEGIN"); !s) {
    release(std::move(*conn));
    return Fail(s.error());
  }
  // The Tx holds a shared_ptr to the DB, so the pool outlives every open transaction; this needs
  // the DB to be owned by a shared_ptr, which DB::Open ensures.
  return std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(*conn)));
}

// Idle connections are moved out under the lock and closed when idle leaves scope, after mu_ is
// released. Later releases see closed_ and drop their connections.
Status DB::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  return {};
}

// An unfinished transaction is rolled back; the result is discarded because a destructor cannot
// report it.
Tx::~Tx() {
  if (conn_) (void)Rollback();
}

Result<ExecResult> Tx::ExecContext(std::string_view sql, Args args) {
  if (!conn_) return Fail("sql: transaction has already been committed or rolled back");
  return conn_->ExecContext(sql, args);
}

Result<Rows> Tx::QueryContext(std::string_view sql, Args args) {
  if (!conn_) return Fail("sql: transaction has already been committed or rolled back");
  return conn_->QueryContext(sql, args);
}

Row Tx::QueryRowContext(std::string_view sql, Args args) {
  if (!conn_) return Row(Error("sql: transaction has already been committed or rolled back"));
  return conn_->QueryRowContext(sql, args);
}

// Runs the ending statement and always hands the connection back, leaving conn_ null. Every later
// call then fails with the already-finished error, so a second Commit or Rollback never reaches
// the engine.
Status Tx::finish(const char* sql) {
  if (!conn_) return Fail("sql: transaction has already been committed or rolled back");
  Status s = conn_->ExecScript(sql);
  if (!s && std::string_view(sql) == "COMMIT") {
    // A failed COMMIT leaves the transaction open; end it so the connection can be reused.
    (void)conn_->ExecScript("ROLLBACK");
  }
  db_->release(std::move(conn_));
  return s;
}

Status Tx::Commit() { return finish("COMMIT"); }
Status Tx::Rollback() { return finish("ROLLBACK"); }

}  // namespace platform::sql
